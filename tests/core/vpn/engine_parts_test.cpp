// SPDX-License-Identifier: GPL-3.0-or-later
// The engine split's pieces without a lab: the system-call filter in a forked
// child, the channel's messages and descriptors, the guard's networks, the state
// record and the resolver's recovery.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/vpn/channel.h"
#include "core/vpn/confine.h"
#include "core/vpn/dns.h"
#include "core/vpn/guard.h"
#include "core/vpn/recover.h"
#include "core/vpn/state.h"
#include "tests/core/store/temp_dir.h"

namespace quorval::vpn {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs fn in a forked child under the filter; its exit status.
int UnderFilter(int (*fn)()) {
  pid_t pid = fork();
  if (pid == 0) {
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || !ConfineEngine()) _exit(100);
    _exit(fn());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(ConfineTest, FilterRefusesWhatTheEngineNeverDoes) {
  struct Case {
    const char* name;
    int (*fn)();
  };
  const Case cases[] = {
      {"open a file", [] { return open("/etc/hostname", O_RDONLY) < 0 && errno == EPERM ? 0 : 1; }},
      {"new TCP socket", [] { return socket(AF_INET, SOCK_STREAM, 0) < 0 && errno == EPERM ? 0 : 1; }},
      {"raw packet socket", [] { return socket(AF_PACKET, SOCK_RAW, 0) < 0 && errno == EPERM ? 0 : 1; }},
      {"run a program",
       [] {
         char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
         execv("/bin/true", argv);
         return errno == EPERM ? 0 : 1;
       }},
      {"new process", [] { return fork() < 0 && errno == EPERM ? 0 : 1; }},
      {"change identity", [] { return setuid(0) < 0 && errno == EPERM ? 0 : 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UnderFilter(c.fn), 0);
  }
}

TEST(ConfineTest, FilterAllowsWhatTheEngineDoes) {
  EXPECT_EQ(UnderFilter([] {
              // Threads, the route watch's netlink socket, the channel, pipes and descriptor handling.
              std::thread t([] {});
              t.join();
              int nl = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
              int pair[2];
              int p[2];
              if (nl < 0 || socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0 || pipe2(p, O_CLOEXEC) != 0)
                return 1;
              if (!SendMessage(pair[0], "{\"op\":\"x\"}", p[0])) return 2;
              auto m = ReceiveMessage(pair[1]);
              return m && m->fd >= 0 && m->Text("op") == "x" ? 0 : 3;
            }),
            0);
}

TEST(ChannelTest, MessagesCarryOneDescriptorAndRefuseTheRest) {
  int pair[2];
  ASSERT_TRUE(ChannelPair(pair));
  // A big message (the start message's size) arrives whole.
  std::string big = "{\"op\":\"start\",\"pad\":\"" + std::string(150000, 'a') + "\"}";
  ASSERT_TRUE(SendMessage(pair[0], big));
  auto m = ReceiveMessage(pair[1]);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Text("pad").size(), 150000u);
  EXPECT_EQ(m->fd, -1);
  // Not an object, and not JSON: refused, the channel goes on.
  for (const char* bad : {"[1]", "nope"}) {
    ASSERT_TRUE(SendMessage(pair[0], bad));
    EXPECT_FALSE(ReceiveMessage(pair[1]));
  }
  close(pair[0]);
  auto end = ReceiveMessage(pair[1]);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(ErrorKind::kEndOfFile));
  close(pair[1]);
}

TEST(GuardTest, NetworksOfTheMainTable) {
  struct Case {
    const char* name;
    std::string listing;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"default only", R"([{"dst":"default","gateway":"10.0.0.1"}])", {}},
      {"networks and a host route",
       R"([{"dst":"default"},{"dst":"192.168.7.0/24"},{"dst":"10.1.2.3"},{"dst":"192.168.7.0/24"}])",
       {"192.168.7.0/24", "10.1.2.3/32"}},
      {"host bits cleared", R"([{"dst":"172.16.5.9/12"}])", {"172.16.0.0/12"}},
      // Nothing but an IPv4 network reaches the ruleset's text.
      {"junk skipped",
       R"([{"dst":"1.2.3.0/24 accept; drop"},{"dst":"fe80::/64"},{"dst":7},{"dst":"0.0.0.0/0"}])",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = NetworksOfListing(c.listing);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
  EXPECT_FALSE(NetworksOfListing("{}"));
}

TEST(GuardTest, RulesetNamesEveryWayOut) {
  std::string text = GuardRuleset(123, {"192.168.7.0/24"});
  EXPECT_EQ(text.rfind("table ip quorval_guard {\n", 0), 0u);
  for (const char* part : {"oifname { \"lo\", \"quorval0\" } accept", "meta mark 51840 accept",
                           "meta skgid 123 accept", "ip daddr 192.168.7.0/24 accept", "hook forward"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part;
  }
}

TEST(StateTest, RoundTripAndForeignNamesRefused) {
  auto s = ParseState(StateText(RunState()));
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->interface, "quorval0");
  EXPECT_TRUE(s->marking_table && s->guard_table && s->route_table && s->rules);
  EXPECT_FALSE(ParseState(R"({"interface":"eth0"})"));
  EXPECT_FALSE(ParseState(R"({"resolver":"/etc/passwd"})"));
  EXPECT_FALSE(ParseState("not json"));

  testing::TempDir tmp;
  const std::string path = tmp.path() + "/state";
  auto none = ReadState(path);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  ASSERT_TRUE(WriteState(path, RunState()));
  auto back = ReadState(path);
  ASSERT_TRUE(back && *back);
  EXPECT_TRUE((*back)->guard_table);
}

TEST(RecoverTest, ResolverBackupIsPutBackOnlyOverOurOwnFile) {
  struct Case {
    const char* name;
    std::optional<std::string> current;  // nullopt: no resolver file
    bool backup;
    std::string want_resolver;  // "" with no file wanted
  };
  const std::string original = "nameserver 192.0.2.53\n";
  const std::string foreign = "nameserver 198.51.100.1\n";
  const std::vector<Case> cases = {
      {"ours over the backup", ResolverText("10.89.0.1"), true, original},
      {"resolver file gone", std::nullopt, true, original},
      {"someone wrote a newer one", foreign, true, foreign},
      {"no backup", foreign, false, foreign},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    const std::string resolver = tmp.path() + "/resolv.conf";
    const std::string backup = tmp.path() + "/" + kResolverBackupName;
    if (c.current) std::ofstream(resolver) << *c.current;
    if (c.backup) std::ofstream(backup) << original;
    ASSERT_TRUE(RecoverResolver(resolver));
    EXPECT_EQ(ReadAll(resolver), c.want_resolver);
    EXPECT_FALSE(std::filesystem::exists(backup));
  }
}

}  // namespace
}  // namespace quorval::vpn
