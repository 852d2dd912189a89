// SPDX-License-Identifier: GPL-3.0-or-later
// The built program loads its network module only for what needs it: the control service
// answers without it, a server operation loads it (and the libraries behind it), and a
// missing module or one of another build is a clear error, never a crash.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "tests/cmd/quorval-core/core_process.h"
#include "tests/core/store/temp_dir.h"

namespace quorval {
namespace {

using testing::CoreProcess;
using testing::TempDir;

// The libraries only provisioning and the tunnel use, and the module that brings them.
constexpr const char* kNetworkLibraries[] = {
    "quorval-core-network.so", "libssh.so", "libgnutls.so", "libngtcp2", "liblwip.so", "liburing.so",
    "libseccomp.so",           "libssl.so"};

std::string MapsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Passes the form checks of the server operations (which run in the module) up to the address.
const std::string kBadAddressForm =
    R"({"host":"root@203.0.113.5","port":22,"user":"root","peers":["tls://a:1"]})";

class NetworkModuleTest : public ::testing::Test {
 protected:
  // The built program copied to <tmp>/libexec, with `module` (if any) where it looks for its own.
  std::string CopiedProgram(const std::string& module) {
    namespace fs = std::filesystem;
    fs::create_directories(tmp_.path() + "/libexec");
    std::string bin = tmp_.path() + "/libexec/quorval-core";
    fs::copy_file(QUORVAL_CORE_BIN, bin);
    if (!module.empty()) {
      fs::create_directories(fs::path(ModulePath()).parent_path());
      fs::copy_file(module, ModulePath());
    }
    return bin;
  }
  // Where the copied program looks for its module.
  std::string ModulePath() const { return tmp_.path() + "/libexec/" QUORVAL_NETWORK_MODULE; }
  std::unique_ptr<CoreProcess> Start(const std::vector<std::string>& args,
                                     const std::string& bin = QUORVAL_CORE_BIN) {
    return std::make_unique<CoreProcess>(args, tmp_.path() + "/config", tmp_.path() + "/stderr", false, "",
                                         bin);
  }
  TempDir tmp_;
};

TEST_F(NetworkModuleTest, ControlServiceLoadsTheNetworkPartOnTheFirstServerOperation) {
  auto core = Start({});
  EXPECT_EQ(core->Ask(R"({"id":1,"op":"list"})"), R"({"data":{"profiles":[],"selected":0},"id":1})");
  std::string before = MapsOf(core->pid());
  ASSERT_NE(before.find("libsodium"), std::string::npos) << before;
  for (const char* lib : kNetworkLibraries) EXPECT_EQ(before.find(lib), std::string::npos) << lib;

  EXPECT_EQ(core->Ask(R"({"id":2,"op":"fingerprint","server":)" + kBadAddressForm + "}"),
            R"({"data":null,"error":"неверный SSH адрес","id":2})");
  std::string after = MapsOf(core->pid());
  for (const char* lib : {"quorval-core-network.so", "libssh.so", "libgnutls.so", "libngtcp2"})
    EXPECT_NE(after.find(lib), std::string::npos) << lib;
  EXPECT_EQ(core->Ask(R"({"id":3,"op":"list"})"), R"({"data":{"profiles":[],"selected":0},"id":3})");
  core->CloseStdin();
  EXPECT_EQ(core->Wait(), 0);
  EXPECT_EQ(core->Stderr(), "");
}

TEST_F(NetworkModuleTest, WithoutItsModuleTheServiceAnswersAndTheRestFailsClearly) {
  std::string bin = CopiedProgram("");
  std::string missing = ModulePath();
  auto core = Start({}, bin);
  EXPECT_EQ(core->Ask(R"({"id":1,"op":"list"})"), R"({"data":{"profiles":[],"selected":0},"id":1})");
  for (const char* op : {"fingerprint", "install", "hostkey", "clients", "revoke"}) {
    std::string answer =
        core->Ask(R"({"id":2,"op":")" + std::string(op) + R"(","server":)" + kBadAddressForm + "}");
    EXPECT_TRUE(answer.starts_with(R"({"data":null,"error":"load )" + missing + ": "))
        << op << ": " << answer;
    EXPECT_NE(answer.find("No such file or directory"), std::string::npos) << answer;
  }
  EXPECT_EQ(core->Ask(R"({"id":3,"op":"vpn","index":0})"),
            R"({"data":null,"error":"профиль не выбран","id":3})");
  core->CloseStdin();
  EXPECT_EQ(core->Wait(), 0);

  // The modes of the command line end with the error event and status 1.
  for (const char* mode : {"--vpn", "--vpn-recover", "--vpn-engine"}) {
    auto run = Start({mode}, bin);
    run->CloseStdin();
    std::string out = run->ReadRest();
    EXPECT_TRUE(out.starts_with(R"({"error":"load )" + missing + ": ")) << mode << ": " << out;
    EXPECT_TRUE(out.ends_with(R"(","type":"error"})"
                              "\n"))
        << out;
    EXPECT_EQ(run->Wait(), 1) << mode;
  }
}

TEST_F(NetworkModuleTest, AModuleOfAnotherBuildIsRefused) {
  std::string bin = CopiedProgram(QUORVAL_OTHER_MODULE);
  std::string path = ModulePath();
  auto core = Start({}, bin);
  EXPECT_EQ(core->Ask(R"({"id":1,"op":"fingerprint","server":)" + kBadAddressForm + "}"),
            R"({"data":null,"error":"load )" + path + R"(: made by another build of quorval-core","id":1})");
  EXPECT_EQ(core->Ask(R"({"id":2,"op":"list"})"), R"({"data":{"profiles":[],"selected":0},"id":2})");
  core->CloseStdin();
  EXPECT_EQ(core->Wait(), 0);
}

}  // namespace
}  // namespace quorval
