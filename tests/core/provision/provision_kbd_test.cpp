// SPDX-License-Identifier: GPL-3.0-or-later
// Keyboard-interactive rounds that real sshd cannot ask, against the scripted
// libssh server of tests/tools on loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "core/provision/connection.h"
#include "tests/netns/netns.h"

namespace quorval::provision {
namespace {

using namespace std::chrono_literals;

class KbdServer {
 public:
  KbdServer(const std::string& dir, int questions) {
    std::string key = dir + "/host_ed25519";
    testing::RunCommand({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key});
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      std::string n = std::to_string(questions);
      execl(QUORVAL_BINARY_DIR "/tests/tools/ssh-kbd-server/ssh-kbd-server", "ssh-kbd-server", "--host-key",
            key.c_str(), "--questions", n.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    out_ = out[0];
    for (std::string line; (line = Line(10s)) != "ready";) {
      if (line.empty()) break;
      if (line.starts_with("port ")) port_ = std::stoi(line.substr(5));
    }
  }
  ~KbdServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  int port() const { return port_; }
  // Everything the server printed within `wait`.
  std::string Drain(std::chrono::milliseconds wait) {
    std::string all;
    for (std::string line; !(line = Line(wait)).empty();) all += line + "\n";
    return all;
  }

 private:
  std::string Line(std::chrono::milliseconds wait) {
    std::string line;
    for (;;) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return line;
      char c;
      if (read(out_, &c, 1) != 1 || c == '\n') return line;
      line += c;
    }
  }
  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = 0;
};

TEST(KeyboardInteractive, ChallengesOfScriptedServer) {
  char tmpl[] = "/tmp/qv-kbd-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  struct Case {
    int questions;
    const char* error_part;  // in the error of Install
    const char* server_saw;  // in what the server printed, or nullptr for nothing
  };
  // One question gets the password (the server then refuses the session, which
  // is the SSH client's error); two get nothing at all.
  const Case cases[] = {
      {1, nullptr, "answers 1\nauth ok\n"},
      {2, "SSH: многошаговая SSH аутентификация не поддерживается", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.questions);
    KbdServer server(dir, c.questions);
    ASSERT_NE(server.port(), 0);
    Request r;
    r.host = "127.0.0.1";
    r.port = server.port();
    r.user = "admin";
    r.password = "secret";
    r.peers = std::vector<std::string>{"tls://ygg.example.net:443"};
    auto conn = New(r, Scripts{"print('never')", ""});
    ASSERT_TRUE(conn);
    auto fp = (*conn)->Fingerprint(Context::WithTimeout(Context::Background(), 20s));
    ASSERT_TRUE(fp) << fp.error().text();
    auto p = (*conn)->Install(Context::WithTimeout(Context::Background(), 20s), *fp, [](std::string_view) {});
    ASSERT_FALSE(p);
    if (c.error_part) {
      EXPECT_EQ(p.error().text(), c.error_part);
    }
    EXPECT_EQ(p.error().text().find("secret"), std::string::npos);
    std::string saw = server.Drain(300ms);
    // (A probe that leaves right after the key exchange may add a line of its own.)
    if (c.server_saw)
      EXPECT_NE(saw.find(c.server_saw), std::string::npos) << saw;
    else
      EXPECT_EQ(saw.find("answers"), std::string::npos) << saw;
  }
  testing::RunCommand({"rm", "-rf", dir});
}

}  // namespace
}  // namespace quorval::provision
