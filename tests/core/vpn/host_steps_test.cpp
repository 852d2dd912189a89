// SPDX-License-Identifier: GPL-3.0-or-later
// The host steps that need no privileges: commands and their error form, the
// ruleset text, the host checks against stand-in programs, the resolver file
// and resolvectl ways of DNS, and peer pinning against a scripted resolver.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/vpn/command.h"
#include "core/vpn/dns.h"
#include "core/vpn/pin.h"
#include "core/vpn/preflight.h"
#include "core/vpn/routing.h"
#include "tests/core/store/temp_dir.h"

namespace quorval::vpn {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Puts a folder of stand-in programs alone on PATH for the life of the object.
class StandIns {
 public:
  explicit StandIns(const std::string& dir) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    const char* old = std::getenv("PATH");
    old_ = old ? old : "";
    setenv("PATH", dir_.c_str(), 1);
  }
  ~StandIns() { setenv("PATH", old_.c_str(), 1); }
  void Add(const std::string& name, const std::string& body) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    chmod(path.c_str(), 0755);
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::string old_;
};

TEST(CommandTest, ErrorFormTrimsOutputAndNamesTheProgram) {
  EXPECT_TRUE(command({"sh", "-c", "echo fine"}));
  auto failed = command({"sh", "-c", "echo '  first line'; echo 'second  ' >&2; exit 3"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "sh: first line\nsecond: exit status 3");
  auto missing = command({"quorval-no-such-program", "x"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(
      missing.error().text(),
      "quorval-no-such-program: : exec: \"quorval-no-such-program\": executable file not found in $PATH");
  // Output beyond the kept limit is drained, so a chatty program cannot stall or grow us.
  Outcome big = RunProgram({"sh", "-c", "head -c 3000000 /dev/zero; exit 0"}, Capture::kCombined, {}, 1000);
  EXPECT_FALSE(big.err);
  EXPECT_EQ(big.output.size(), 1000u);
  // Standard input is fed while output is read.
  Outcome fed =
      RunProgram({"sh", "-c", "wc -c; echo err >&2"}, Capture::kStdoutOnly, std::string(200000, 'x'));
  EXPECT_FALSE(fed.err);
  EXPECT_EQ(fed.output, "200000\n");
}

TEST(RulesetTest, TextForTheGroup) {
  EXPECT_EQ(Ruleset(998),
            "table inet quorval_client {\n"
            " chain output_mark { type route hook output priority mangle; policy accept;\n"
            "  meta skgid 998 meta mark set 51840 ct mark set 51840\n"
            " }\n"
            " chain restore_mark { type filter hook prerouting priority mangle; policy accept;\n"
            "  ct mark 51840 meta mark set ct mark\n"
            " }\n"
            " chain ipv6_guard { type filter hook output priority -10; policy accept;\n"
            "  meta nfproto ipv6 meta skgid 998 accept\n"
            "  meta nfproto ipv6 ip6 daddr { ::1, fe80::/10, ff00::/8, 200::/7 } accept\n"
            "  meta nfproto ipv6 reject\n"
            " }\n"
            " chain tun_input { type filter hook input priority -10; policy accept;\n"
            "  iifname \"quorval0\" ct state established,related accept\n"
            "  iifname \"quorval0\" drop\n"
            " }\n"
            "}\n");
}

// The mark is on the socket before it connects or binds; without the right to set it the
// opener fails (and so does the dial) instead of handing out an unmarked socket.
TEST(MarkedSocketTest, CarriesTheMarkOrFails) {
  auto fd = MarkedSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (geteuid() != 0) {
    ASSERT_FALSE(fd);
    EXPECT_NE(fd.error().text().find("SO_MARK"), std::string::npos) << fd.error().text();
    return;
  }
  ASSERT_TRUE(fd) << fd.error().text();
  int mark = 0;
  socklen_t len = sizeof mark;
  ASSERT_EQ(getsockopt(*fd, SOL_SOCKET, SO_MARK, &mark, &len), 0);
  EXPECT_EQ(mark, 51840);
  EXPECT_NE(fcntl(*fd, F_GETFD) & FD_CLOEXEC, 0);
  close(*fd);
}

TEST(RulesetTest, LoadFailureKeepsNftOutputUntrimmed) {
  testing::TempDir tmp;
  StandIns bin(tmp.path() + "/bin");
  bin.Add("nft", "/bin/cat >/dev/null; printf ' Error: no such hook\\n'; exit 1\n");
  auto st = LoadRuleset(Ruleset(5));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "nft:  Error: no such hook\n: exit status 1");
}

struct PreflightCase {
  const char* name;
  std::vector<std::string> tools;  // stand-ins present
  bool table_exists;
  std::string wireguard, routes, rules;
  std::string want;  // error text, or empty for success
  bool guard_exists = false;
};

TEST(PreflightTest, ChecksInOrder) {
  const std::vector<std::string> all = {"ip", "nft", "groupadd", "sysctl"};
  const std::string no_rules = R"([{"priority":0,"table":"local"},{"priority":32766,"table":"main"}])";
  const std::vector<PreflightCase> cases = {
      {"no tools", {}, false, "[]", "[]", "[]", "установите ip"},
      {"no ip nor nft", {"groupadd", "sysctl"}, false, "[]", "[]", "[]", "установите ip"},
      {"no nft", {"ip", "groupadd", "sysctl"}, false, "[]", "[]", "[]", "установите nft"},
      {"no sysctl", {"ip", "nft", "groupadd"}, false, "[]", "[]", "[]", "установите sysctl"},
      {"free", all, false, "[]", R"([{"dst":"default","table":"main"}])", no_rules, ""},
      {"unknown link type", all, false, "[{}]", "[]", no_rules, ""},
      {"table left", all, true, "[]", "[]", no_rules,
       "осталась таблица quorval_client; завершите предыдущий сеанс"},
      {"guard table left", all, false, "[]", "[]", no_rules,
       "осталась таблица quorval_guard; завершите предыдущий сеанс", true},
      {"wireguard", all, false, R"([{"ifname":"wg7","link_type":"none"}])", "[]", no_rules,
       "сначала отключите другой WireGuard, включая wgyggtest"},
      {"route table as number", all, false, "[]", R"([{"dst":"default","table":51840}])", no_rules,
       "таблица 51840 уже используется"},
      {"route table as text", all, false, "[]", R"([{"dst":"default","table":"51840"}])", no_rules,
       "таблица 51840 уже используется"},
      {"route table as 5.184e4", all, false, "[]", R"([{"table":5.184e4}])", no_rules,
       "таблица 51840 уже используется"},
      {"other tables", all, false, "[]", R"([{"table":"51841"},{"table":"local"},{}])", no_rules, ""},
      {"rule 28010", all, false, "[]", "[]", R"([{"priority":28010,"table":"x"}])",
       "приоритеты маршрутов 28000/28010 заняты"},
      {"rule 28000 as text", all, false, "[]", "[]", R"([{"priority":"28000"}])",
       "приоритеты маршрутов 28000/28010 заняты"},
      {"rules elsewhere", all, false, "[]", "[]", R"([{"priority":28001},{"priority":27999}])", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    StandIns bin(tmp.path() + "/bin");
    std::ofstream(tmp.path() + "/wg") << c.wireguard;
    std::ofstream(tmp.path() + "/routes") << c.routes;
    std::ofstream(tmp.path() + "/rules") << c.rules;
    for (const auto& tool : c.tools) {
      if (tool == "ip") {
        bin.Add("ip",
                "echo noise >&2\ncase \"$*\" in\n"
                "  '-j link show type wireguard') /bin/cat " +
                    tmp.path() +
                    "/wg;;\n"
                    "  '-j -N -4 route show table all') /bin/cat " +
                    tmp.path() +
                    "/routes;;\n"
                    "  '-j -4 rule show') /bin/cat " +
                    tmp.path() +
                    "/rules;;\n"
                    "  *) exit 9;;\nesac\n");
      } else if (tool == "nft") {
        bin.Add("nft", std::string("[ \"$*\" = 'list table inet quorval_client' ] && exit ") +
                           (c.table_exists ? "0" : "1") +
                           "\n[ \"$*\" = 'list table ip quorval_guard' ] && exit " +
                           (c.guard_exists ? "0" : "1") + "\nexit 9\n");
      } else {
        bin.Add(tool, "exit 0\n");
      }
    }
    auto st = preflight();
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.want);
    }
  }
}

TEST(PreflightTest, BrokenListingsAreErrors) {
  for (const auto& [body, want] : std::vector<std::pair<std::string, std::string>>{
           {"exit 2", "exit status 2"},
           {"echo 'not json'", ""},
           {"echo '{\"table\":51840}'", ""},
           {"echo '[1]'", ""},
       }) {
    SCOPED_TRACE(body);
    testing::TempDir tmp;
    StandIns bin(tmp.path() + "/bin");
    for (const char* t : {"groupadd", "sysctl"}) bin.Add(t, "exit 0\n");
    bin.Add("nft", "exit 1\n");
    bin.Add("ip", body + "\n");
    auto st = preflight();
    ASSERT_FALSE(st);
    if (!want.empty()) EXPECT_EQ(st.error().text(), want);
    EXPECT_EQ(st.error().text().find("уже"), std::string::npos) << st.error().text();
  }
}

TEST(ResolverFileTest, ReplacedAndPutBack) {
  for (bool symlink : {false, true}) {
    SCOPED_TRACE(symlink ? "symbolic link" : "regular file");
    testing::TempDir tmp;
    std::string etc = tmp.path() + "/etc";
    std::filesystem::create_directories(etc);
    std::string path = etc + "/resolv.conf";
    std::ofstream(tmp.path() + "/target") << "nameserver 192.0.2.53\n";
    if (symlink) {
      std::filesystem::create_symlink("../target", path);
    } else {
      std::ofstream(path) << "nameserver 192.0.2.53\n";
    }
    auto undo = replaceResolver(path, "1.1.1.1");
    ASSERT_TRUE(undo) << undo.error().text();
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(ReadAll(path), "# Quorval active session\nnameserver 1.1.1.1\noptions timeout:2 attempts:2\n");
    EXPECT_TRUE(std::filesystem::is_symlink(etc + "/.quorval-resolv.conf.original") == symlink);
    (*undo)();
    if (symlink) {
      EXPECT_EQ(std::filesystem::read_symlink(path), "../target");
    }
    EXPECT_EQ(ReadAll(path), "nameserver 192.0.2.53\n");
    // Nothing else is left in the folder.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(etc)) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"resolv.conf"});
  }
}

TEST(ResolverFileTest, RefusalsChangeNothing) {
  testing::TempDir tmp;
  std::string path = tmp.path() + "/resolv.conf";
  // No file: the system's error.
  auto missing = replaceResolver(path, "1.1.1.1");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotExist)) << missing.error().text();
  // A backup from an interrupted run (even a dangling link) stops it; both stay as found.
  std::ofstream(path) << "current\n";
  std::filesystem::create_symlink("nowhere", tmp.path() + "/.quorval-resolv.conf.original");
  auto backup = replaceResolver(path, "1.1.1.1");
  ASSERT_FALSE(backup);
  EXPECT_EQ(backup.error().text(),
            "обнаружена резервная копия resolv.conf от прерванного сеанса; восстановите DNS по README");
  EXPECT_EQ(ReadAll(path), "current\n");
  EXPECT_EQ(std::filesystem::read_symlink(tmp.path() + "/.quorval-resolv.conf.original"), "nowhere");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(tmp.path())) ++entries;
  EXPECT_EQ(entries, 2u);
}

TEST(ResolvectlTest, ResolverWayAndItsFailures) {
  testing::TempDir tmp;
  StandIns bin(tmp.path() + "/bin");
  std::string log = tmp.path() + "/calls";
  std::string resolv = tmp.path() + "/resolv.conf";
  std::ofstream(resolv) << "nameserver 192.0.2.53\n";
  auto calls = [&] {
    std::string text = ReadAll(log);
    std::filesystem::remove(log);
    return text;
  };
  auto stand_in = [&](const std::string& failing) {
    bin.Add("resolvectl", "echo \"$*\" >> " + log + "\n" + "[ \"$1\" = status ] && exit " +
                              (failing == "status" ? "1" : "0") + "\n" + "[ \"$1\" = '" + failing +
                              "' ] && { echo ' link busy '; exit 4; }\nexit 0\n");
  };

  stand_in("none");
  auto undo = ManageDNSAt(resolv, "10.89.0.1");
  ASSERT_TRUE(undo) << undo.error().text();
  EXPECT_EQ(calls(), "status\ndns quorval0 10.89.0.1\ndomain quorval0 ~.\ndefault-route quorval0 yes\n");
  EXPECT_EQ(ReadAll(resolv), "nameserver 192.0.2.53\n");  // the file is never touched
  (*undo)();
  EXPECT_EQ(calls(), "revert quorval0\n");

  stand_in("domain");
  auto failed = ManageDNSAt(resolv, "10.89.0.1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "настройка DNS:  link busy \n: exit status 4");
  EXPECT_EQ(calls(), "status\ndns quorval0 10.89.0.1\ndomain quorval0 ~.\nrevert quorval0\n");

  // A resolver that does not run: the file way.
  stand_in("status");
  auto file_way = ManageDNSAt(resolv, "10.89.0.1");
  ASSERT_TRUE(file_way);
  EXPECT_EQ(calls(), "status\n");
  EXPECT_EQ(ReadAll(resolv), ResolverText("10.89.0.1"));
  (*file_way)();
  EXPECT_EQ(ReadAll(resolv), "nameserver 192.0.2.53\n");
}

// A resolver that answers from a table, in table order.
Resolver Scripted(std::map<std::string, std::vector<std::string>> table) {
  return [table](const Context&, const std::string& host) -> Result<std::vector<IpAddr>> {
    if (auto literal = ParseAddr(host)) return std::vector<IpAddr>{*literal};
    auto it = table.find(host);
    if (it == table.end()) return Fail("lookup " + host + ": no such host");
    std::vector<IpAddr> out;
    for (const auto& a : it->second) out.push_back(*ParseAddr(a));
    return out;
  };
}

TEST(PinPeersTest, Cases) {
  auto resolver = Scripted({
      {"peer.example", {"192.0.2.1", "192.0.2.2", "2001:db8::7"}},
      {"local.example", {"127.0.0.1", "::1"}},
      {"odd.example", {"0.0.0.0", "224.0.0.1", "ff02::1", "fe80::1%eth0", "203::1", "198.51.100.9"}},
  });
  struct Case {
    const char* name;
    std::vector<std::string> peers;
    std::vector<std::string> want;  // empty: the failure message
  };
  const std::vector<Case> cases = {
      {"tls by name gets sni, resolver order, IPv6 in brackets",
       {"tls://peer.example:443"},
       {"tls://192.0.2.1:443?sni=peer.example", "tls://192.0.2.2:443?sni=peer.example",
        "tls://[2001:db8::7]:443?sni=peer.example"}},
      {"present sni kept, query re-encoded with sorted keys",
       {"tls://peer.example:443?z=1&sni=other.example&a=b+c"},
       {"tls://192.0.2.1:443?a=b+c&sni=other.example&z=1", "tls://192.0.2.2:443?a=b+c&sni=other.example&z=1",
        "tls://[2001:db8::7]:443?a=b+c&sni=other.example&z=1"}},
      {"empty sni replaced",
       {"tls://peer.example:443?sni=&key=ab"},
       {"tls://192.0.2.1:443?key=ab&sni=peer.example", "tls://192.0.2.2:443?key=ab&sni=peer.example",
        "tls://[2001:db8::7]:443?key=ab&sni=peer.example"}},
      {"tls by address untouched", {"tls://[2001:db8::9]:443?z=1&a=2"}, {"tls://[2001:db8::9]:443?z=1&a=2"}},
      {"tcp and quic keep their query",
       {"tcp://peer.example:1?z=1&a=2", "quic://192.0.2.5:2"},
       {"tcp://192.0.2.1:1?z=1&a=2", "tcp://192.0.2.2:1?z=1&a=2", "tcp://[2001:db8::7]:1?z=1&a=2",
        "quic://192.0.2.5:2"}},
      {"unresolvable skipped",
       {"tcp://gone.example:1", "tcp://peer.example:2"},
       {"tcp://192.0.2.1:2", "tcp://192.0.2.2:2", "tcp://[2001:db8::7]:2"}},
      {"excluded addresses", {"tcp://odd.example:3"}, {"tcp://198.51.100.9:3"}},
      {"only loopback", {"tcp://local.example:1"}, {}},
      {"overlay address", {"tcp://[202::1]:1"}, {}},
      {"nothing resolves", {"tls://gone.example:1"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = pinPeers(Context::Background(), c.peers, resolver);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), "не удалось разрешить адреса пиров; проверьте интернет");
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(PinPeersTest, AtMostSixteen) {
  std::vector<std::string> many;
  for (int i = 1; i <= 9; ++i) many.push_back("192.0.2." + std::to_string(i));
  auto resolver = Scripted({{"a.example", many}, {"b.example", many}});
  auto got = pinPeers(Context::Background(), {"tcp://a.example:1", "tcp://b.example:2"}, resolver);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 16u);
  EXPECT_EQ(got->back(), "tcp://192.0.2.7:2");
}

TEST(PinPeersTest, EndOfContextEndsTheLookups) {
  Context ctx = Context::WithCancel(Context::Background());
  Resolver hanging = [](const Context& c, const std::string&) -> Result<std::vector<IpAddr>> {
    c.Wait();
    return Fail(*c.Err());
  };
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx.Cancel();
  });
  auto got = pinPeers(ctx, {"tcp://a.example:1", "tcp://b.example:1"}, hanging);
  stopper.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "не удалось разрешить адреса пиров; проверьте интернет");
}

}  // namespace
}  // namespace quorval::vpn
