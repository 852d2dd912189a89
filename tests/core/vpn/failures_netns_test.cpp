// SPDX-License-Identifier: GPL-3.0-or-later
// How connection runs fail in the lab: each failure leaves the host as it was
// (undo order checked where it matters), a killed run's leftovers are named by
// the next run's checks one after another until the README's commands have
// removed them, and a failing server lets nothing around the tunnel.
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "tests/core/vpn/run_fixture.h"

namespace quorval::testing {
namespace {

using namespace std::chrono_literals;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct FailureCase {
  const char* name;
  // Prepares the sandbox; returns a PATH prefix for the core (or empty).
  std::function<std::string(VpnLabTest&)> prepare;
  std::string want;  // the error text (prefix when want_prefix)
  bool want_prefix = false;
  std::string calls_want;  // the recorded host commands, when a stand-in records them
};

class VpnFailureTest : public VpnLabTest {
 public:
  using VpnLabTest::profile_;
  using VpnLabTest::sandbox_;
  using VpnLabTest::StandIns;

  // Stand-ins for ip and nft that record every call and fail on the given one.
  std::string Recording(const std::string& failing) {
    calls_ = sandbox_->scratch() + "/calls" + std::to_string(++recordings_);
    std::string body = "echo \"$(basename $0) $*\" >> " + calls_ + "\n" + "if [ \"$(basename $0) $*\" = '" +
                       failing + "' ]; then echo ' refused by stand-in '; exit 2; fi\n";
    return StandIns(
        {{"ip", body + "exec /usr/sbin/ip \"$@\"\n"}, {"nft", body + "exec /usr/sbin/nft \"$@\"\n"}});
  }
  std::string calls_;
  int recordings_ = 0;
};

TEST_F(VpnFailureTest, EachFailureLeavesTheHostAsItWas) {
  const std::vector<FailureCase> cases = {
      {"invalid profile",
       [](VpnLabTest& t) {
         static_cast<VpnFailureTest&>(t).profile_.mtu = 9000;
         return std::string();
       },
       "", true},
      {"lock file is a symbolic link",
       [](VpnLabTest& t) {
         std::filesystem::create_symlink(
             "/run/elsewhere", static_cast<VpnFailureTest&>(t).sandbox_->Path("/run/quorval-client.lock"));
         return std::string();
       },
       "open /run/quorval-client.lock: Too many levels of symbolic links"},
      {"group with id 0",
       [](VpnLabTest& t) {
         auto& s = *static_cast<VpnFailureTest&>(t).sandbox_;
         std::ofstream(s.Path("/etc/group"), std::ios::app) << "quorval:x:0:\n";
         return std::string();
       },
       "нужна отдельная системная группа quorval"},
      {"ip fails",
       [](VpnLabTest& t) {
         return static_cast<VpnFailureTest&>(t).Recording("ip link set dev quorval0 mtu 1200 up");
       },
       "ip: refused by stand-in: exit status 2"},
      {"rule 28010 fails",
       [](VpnLabTest& t) {
         return static_cast<VpnFailureTest&>(t).Recording(
             "ip -4 rule add priority 28010 not fwmark 51840 table 51840");
       },
       "ip: refused by stand-in: exit status 2", false,
       "ip -4 rule add priority 28010 not fwmark 51840 table 51840\n"
       "ip -4 rule del priority 28000\n"
       "ip -4 route flush table 51840\n"
       "nft delete table inet quorval_client\n"
       "nft delete table ip quorval_guard\n"},
      {"ruleset load fails",
       [](VpnLabTest& t) { return static_cast<VpnFailureTest&>(t).Recording("nft -f -"); },
       "nft:  refused by stand-in \n: exit status 2", false, "nft -f -\n"},
      {"resolvectl setting fails",
       [](VpnLabTest& t) {
         auto& f = static_cast<VpnFailureTest&>(t);
         return f.StandIns(
             {{"resolvectl",
               "[ \"$1\" = status ] && exit 0\n[ \"$1\" = dns ] && { echo 'no link'; exit 1; }\nexit 0\n"}});
       },
       "настройка DNS: no link\n: exit status 1"},
      {"no peer resolvable",
       [](VpnLabTest& t) {
         static_cast<VpnFailureTest&>(t).profile_.peers =
             std::vector<std::string>{"tcp://unknown.lab.test:12345"};
         return std::string();
       },
       "не удалось разрешить адреса пиров; проверьте интернет"},
  };
  const std::string resolver_before = sandbox_->Read("/etc/resolv.conf");
  const profile::Profile good = profile_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    profile_ = good;
    calls_.clear();
    std::string path = c.prepare(*this);
    auto core = StartCore(path);
    std::string error = ExpectFailure(*core);
    if (c.want_prefix || c.want.empty()) {
      EXPECT_FALSE(error.empty());
    } else {
      EXPECT_EQ(error, c.want);
    }
    EXPECT_EQ(HostLeftovers(), "");
    EXPECT_EQ(sandbox_->Read("/etc/resolv.conf"), resolver_before);
    if (!c.calls_want.empty()) {
      std::string calls = ReadFile(calls_);
      size_t at = calls.find(c.calls_want.substr(0, c.calls_want.find('\n') + 1));
      ASSERT_NE(at, std::string::npos) << calls;
      EXPECT_EQ(calls.substr(at), c.calls_want);
    }
    std::filesystem::remove(sandbox_->Path("/run/quorval-client.lock"));
    std::filesystem::remove(sandbox_->Path("/run/elsewhere"));
    if (std::string(c.name) == "group with id 0") {
      std::string group = sandbox_->Read("/etc/group");
      group.erase(group.find("quorval:x:0:\n"));
      sandbox_->WriteFile("/etc/group", group);
    }
  }
}

TEST_F(VpnFailureTest, NotRootLeavesNoFile) {
  auto core = StartCore({}, 65534);
  EXPECT_EQ(ExpectFailure(*core), "для TUN нужны права администратора");
  EXPECT_TRUE(std::filesystem::is_empty(sandbox_->Path("/run/lock")));
  EXPECT_FALSE(std::filesystem::exists(sandbox_->Path("/run/quorval-client.lock")));
}

TEST_F(VpnFailureTest, SecondRunIsRefusedAndTheFirstKeepsItsRoutes) {
  auto first = StartCore();
  ASSERT_TRUE(WaitConnected(*first));
  auto second = StartCore();
  EXPECT_EQ(ExpectFailure(*second), "Quorval уже подключается");
  EXPECT_NE(Client({"ip", "-4", "rule", "show"}).find("28010:"), std::string::npos);
  EXPECT_EQ(Client({"ip", "-4", "route", "show", "table", "51840"}), "default dev quorval0 scope link \n");
  EXPECT_EQ(sandbox_->Read("/etc/resolv.conf"),
            "# Quorval active session\nnameserver 10.89.0.1\noptions timeout:2 attempts:2\n");
  first->CloseStdin();
  EXPECT_EQ(first->Wait(), 0);
  EXPECT_EQ(HostLeftovers(), "");
}

// A killed run leaves its tables, route, rules and resolver backup; each next run names
// the first of them, and the README's commands, in order, clear the way.
TEST_F(VpnFailureTest, KilledRunIsNamedUntilTheReadmeCommandsRestoreTheHost) {
  const std::string before = sandbox_->Read("/etc/resolv.conf");
  auto killed = StartCore();
  ASSERT_TRUE(WaitConnected(*killed));
  killed->Signal(SIGKILL);
  EXPECT_EQ(killed->Wait(), 128 + SIGKILL);
  // The kernel removes the run's own quorval0, and the route through it, with the last
  // descriptor, which the engine holds until it has followed its parent (a moment later);
  // an interface and a route that outlived the process are made by hand.
  // The interface is named before the table.
  std::string route = Client({"ip", "-4", "route", "show", "table", "51840"});
  for (int i = 0; i < 50 && !route.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    route = Client({"ip", "-4", "route", "show", "table", "51840"});
  }
  EXPECT_EQ(route, "");
  ASSERT_EQ(lab_->client().Exec({"ip", "tuntap", "add", "quorval0", "mode", "tun"}), 0);
  ASSERT_EQ(lab_->client().Exec({"ip", "-4", "route", "add", "unreachable", "default", "table", "51840"}), 0);
  const std::vector<std::pair<std::vector<std::string>, std::string>> steps = {
      {{"ip", "link", "delete", "quorval0"}, "quorval0 уже существует"},
      {{"nft", "delete", "table", "inet", "quorval_client"},
       "осталась таблица quorval_client; завершите предыдущий сеанс"},
      {{"nft", "delete", "table", "ip", "quorval_guard"},
       "осталась таблица quorval_guard; завершите предыдущий сеанс"},
      {{"ip", "-4", "route", "flush", "table", "51840"}, "таблица 51840 уже используется"},
      {{"ip", "-4", "rule", "del", "priority", "28000"}, "приоритеты маршрутов 28000/28010 заняты"},
      {{"ip", "-4", "rule", "del", "priority", "28010"}, "приоритеты маршрутов 28000/28010 заняты"},
      {{"mv", "/etc/.quorval-resolv.conf.original", "/etc/resolv.conf"},
       "обнаружена резервная копия resolv.conf от прерванного сеанса; восстановите DNS по README"},
  };
  for (const auto& [restore, message] : steps) {
    SCOPED_TRACE(message);
    auto core = StartCore();
    EXPECT_EQ(ExpectFailure(*core), message);
    std::string out;
    EXPECT_EQ(sandbox_->Exec(restore, &out), 0) << out;
  }
  EXPECT_EQ(sandbox_->Read("/etc/resolv.conf"), before);
  auto next = StartCore();
  EXPECT_TRUE(WaitConnected(*next));
  next->CloseStdin();
  EXPECT_EQ(next->Wait(), 0);
  EXPECT_EQ(HostLeftovers(), "");
}

// Killed before it diverted anything, a run leaves nothing in the way.
TEST_F(VpnFailureTest, KilledWhileBuildingOrProbingLeavesNothing) {
  for (const std::string stage : {"Подключение к Yggdrasil…", "Проверка WireGuard…"}) {
    SCOPED_TRACE(stage);
    auto core = StartCore();
    while (auto line = core->ReadLine(30s)) {
      auto e = ParseEvent(*line);
      if (e && e->text == stage) break;
    }
    core->Signal(SIGKILL);
    core->Wait();
    EXPECT_EQ(HostLeftovers().find("table"), std::string::npos);
    auto next = StartCore();
    EXPECT_TRUE(WaitConnected(*next));
    next->CloseStdin();
    EXPECT_EQ(next->Wait(), 0);
  }
}

// With the server's WireGuard or its overlay peer gone, nothing leaves by the uplink
// except the overlay link's own traffic.
TEST_F(VpnFailureTest, KillSwitch) {
  for (bool stop_wireguard : {true, false}) {
    SCOPED_TRACE(stop_wireguard ? "WireGuard stopped" : "overlay peer stopped");
    if (!stop_wireguard) {
      TearDown();
      lab_.reset();
      sandbox_.reset();
      SetUp();
    }
    auto core = StartCore();
    ASSERT_TRUE(WaitConnected(*core));
    ASSERT_TRUE(stop_wireguard ? lab_->StopServerWireguard() : lab_->StopOverlayPeer());
    std::string out;
    lab_->client().Exec(
        {"python3", "-c",
         "import socket\n"
         "for i in range(3):\n"
         " try:\n"
         "  socket.create_connection(('10.250.0.2',8080),timeout=1); print('reached')\n"
         " except Exception as e: print(type(e).__name__)\n"
         " s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); s.sendto(b'x',('10.250.0.2',53))\n"},
        &out);
    EXPECT_EQ(out.find("reached"), std::string::npos) << out;
    EXPECT_EQ(lab_->ClientUplinkCounts().other, 0);
    core->CloseStdin();
    EXPECT_EQ(core->Wait(), 0);
    EXPECT_EQ(HostLeftovers(), "");
  }
}

}  // namespace
}  // namespace quorval::testing
