// SPDX-License-Identifier: GPL-3.0-or-later
// "fingerprint" and "install" through the built control service, for the
// answers that need no server.
#include <gtest/gtest.h>

#include <memory>

#include "tests/cmd/quorval-core/core_process.h"
#include "tests/core/store/temp_dir.h"

namespace quorval {
namespace {

using testing::CoreProcess;
using testing::ScopedEnv;
using testing::TempDir;

std::string ServerJSON(const std::string& host, int port, const std::string& user,
                       const std::string& extra = "") {
  return R"({"host":")" + host + R"(","port":)" + std::to_string(port) + R"(,"user":")" + user +
         R"(","peers":["tls://ygg.example.net:443"])" + extra + "}";
}

std::string Ask(CoreProcess& core, int id, const std::string& op, const std::string& server,
                const std::string& approved = "") {
  std::string line = R"({"id":)" + std::to_string(id) + R"(,"op":")" + op + R"(","server":)" + server;
  if (!approved.empty()) line += R"(,"approved":")" + approved + "\"";
  return core.Ask(line + "}");
}

class ProvisionService : public ::testing::Test {
 protected:
  ProvisionService() : env_("XDG_CONFIG_HOME", tmp_.path() + "/config") {}
  std::unique_ptr<CoreProcess> StartBinary() {
    return std::make_unique<CoreProcess>(std::vector<std::string>{}, tmp_.path() + "/config",
                                         tmp_.path() + "/stderr");
  }
  TempDir tmp_;
  ScopedEnv env_;
};

TEST_F(ProvisionService, FormErrorsAnswerNullBeforeAnyConnection) {
  auto core = StartBinary();
  struct Case {
    std::string server;
    std::string error;
  };
  const Case cases[] = {
      {ServerJSON("root@203.0.113.5", 22, "root"), "неверный SSH адрес"},
      {ServerJSON("203.0.113.5", 0, "root"), "неверный SSH порт или пользователь"},
      {ServerJSON("203.0.113.5", 22, "root", R"(,"name":"a\nb")"), "неверное имя профиля"},
      {ServerJSON("203.0.113.5", 22, "root", R"(,"sudo_password":"a\nb")"), "неверные учётные данные"},
      {R"({"host":"203.0.113.5","port":22,"user":"root"})", "нужно от 1 до 16 пиров Yggdrasil"},
      {"null", "неверный SSH адрес"},
  };
  int id = 0;
  for (const auto& c : cases) {
    for (const char* op : {"fingerprint", "install"}) {
      ++id;
      EXPECT_EQ(Ask(*core, id, op, c.server, "SHA256:x"),
                R"({"data":null,"error":")" + c.error + R"(","id":)" + std::to_string(id) + "}")
          << op << " " << c.server;
    }
  }
  // A form that passes, with an approval of the wrong form: refused before dialling.
  EXPECT_EQ(Ask(*core, 50, "install", ServerJSON("127.0.0.1", 1, "root", R"(,"password":"pw")"), "MD5:00"),
            R"({"data":null,"error":"подтвердите отпечаток SSH сервера","id":50})");
  // Nobody listens: the fingerprint is the empty text, with the system's error.
  EXPECT_EQ(
      Ask(*core, 51, "fingerprint", ServerJSON("127.0.0.1", 1, "root")),
      R"({"data":"","error":"SSH проверка сервера: dial tcp 127.0.0.1:1: connect: Connection refused","id":51})");
  core->CloseStdin();
  EXPECT_EQ(core->ReadRest(), "");
  EXPECT_EQ(core->Wait(), 0);
  EXPECT_EQ(core->Stderr(), "");
}

}  // namespace
}  // namespace quorval
