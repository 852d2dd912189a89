// SPDX-License-Identifier: GPL-3.0-or-later
// The privileged run and its engine process in the tunnel lab: how the engine is
// confined, and that no way out of a connection (a clean stop, a killed engine, a
// killed run, routes added while connected) lets the client's own address reach
// the internet host while the connection's rules are in place or after a killed run.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/core/vpn/run_fixture.h"

namespace quorval::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kProbePort = 9977;

int64_t MonotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

std::map<std::string, std::string> ProcStatus(int pid) {
  std::map<std::string, std::string> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    out[line.substr(0, colon)] = value;
  }
  return out;
}

// The engine: the child of `parent` started with "--vpn-engine"; -1 when there is none.
int EnginePid(int parent) {
  DIR* d = opendir("/proc");
  if (!d) return -1;
  int found = -1;
  while (dirent* e = readdir(d)) {
    int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    auto st = ProcStatus(pid);
    if (st["PPid"] != std::to_string(parent)) continue;
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmd.find("--vpn-engine") != std::string::npos) found = pid;
  }
  closedir(d);
  return found;
}

bool Alive(int pid) {
  auto st = ProcStatus(pid);
  return !st.empty() && st["State"].rfind("Z", 0) != 0;
}

class VpnPrivsepTest : public VpnLabTest {
 protected:
  void SetUp() override {
    VpnLabTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    log_ = lab_->workdir() + "/probe-" + std::to_string(getpid()) + ".log";
    // The internet host writes down the sender and the send time of every probe it gets.
    lab_->internet().Spawn({"python3", "-u", "-c",
                            "import socket,sys\n"
                            "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                            "s.bind(('0.0.0.0'," +
                                std::to_string(kProbePort) +
                                "))\n"
                                "f=open(sys.argv[1],'a',buffering=1)\n"
                                "while True:\n"
                                " d,a=s.recvfrom(100)\n"
                                " f.write(a[0]+' '+d.decode()+'\\n')\n",
                            log_},
                           "/dev/null");
  }

  // A plain program in the client sending a probe every 5 ms, each carrying its send time.
  void StartSender() {
    sender_ = lab_->client().Spawn({"python3", "-c",
                                    "import socket,time\n"
                                    "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                                    "while True:\n"
                                    " try: s.sendto(str(time.monotonic_ns()).encode(),('" +
                                        std::string(kInternetHost) + "'," + std::to_string(kProbePort) +
                                        "))\n"
                                        " except OSError: pass\n"
                                        " time.sleep(0.005)\n"},
                                   "/dev/null");
  }
  void StopSender() {
    if (sender_ > 0) lab_->client().Stop(sender_, 1000);
    sender_ = -1;
  }

  // Send times of the probes that reached the internet host from `from`.
  std::vector<int64_t> ProbesFrom(const std::string& from) {
    std::vector<int64_t> out;
    std::ifstream in(log_);
    for (std::string src, ts; in >> src >> ts;) {
      if (src == from) out.push_back(std::atoll(ts.c_str()));
    }
    return out;
  }

  // Watches rule 28010 from its first sighting (the constructor waits for it) on;
  // Stop returns the last time it was seen in place.
  class RuleWatch {
   public:
    explicit RuleWatch(Lab& lab)
        : thread_([this, &lab] {
            while (!stop_) {
              int64_t before = MonotonicNs();
              std::string rules;
              lab.client().Exec({"ip", "-4", "rule", "show"}, &rules);
              if (rules.find("28010:") == std::string::npos) break;
              last_ = before;
            }
            seen_ = true;
          }) {
      while (last_ == 0 && !seen_) std::this_thread::sleep_for(1ms);
    }
    int64_t Stop() {
      stop_ = true;
      thread_.join();
      return last_;
    }

   private:
    std::atomic<bool> stop_{false};
    std::atomic<int64_t> last_{0};
    std::atomic<bool> seen_{false};  // the thread has ended
    std::thread thread_;
  };

  // The probes sent while rule 28010 was still in place that came out in the clear.
  ::testing::AssertionResult NoneInTheClearBefore(int64_t until) {
    int leaked = 0;
    for (int64_t ts : ProbesFrom(kClientUnderlay)) leaked += ts <= until ? 1 : 0;
    if (leaked == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << leaked << " probes left in the clear while connected";
  }

  int Recover(std::string* out = nullptr) { return sandbox_->Exec({CoreBinary(), "--vpn-recover"}, out); }

  std::string log_;
  int sender_ = -1;
};

TEST_F(VpnPrivsepTest, EngineRunsUnprivilegedAndConfined) {
  auto core = StartCore();
  ASSERT_TRUE(WaitConnected(*core));
  int engine = EnginePid(core->pid());
  ASSERT_GT(engine, 0);
  auto st = ProcStatus(engine);
  std::printf(
      "engine /proc/%d/status: Uid %s | Gid %s | Groups %s | CapEff %s | CapPrm %s | CapBnd %s | "
      "NoNewPrivs %s | Seccomp %s | VmRSS %s; run VmRSS %s\n",
      engine, st["Uid"].c_str(), st["Gid"].c_str(), st["Groups"].c_str(), st["CapEff"].c_str(),
      st["CapPrm"].c_str(), st["CapBnd"].c_str(), st["NoNewPrivs"].c_str(), st["Seccomp"].c_str(),
      st["VmRSS"].c_str(), ProcStatus(core->pid())["VmRSS"].c_str());
  // The system user and the dedicated group, as the sandbox's own databases name them.
  std::string passwd, group;
  sandbox_->Exec({"getent", "passwd", "quorval"}, &passwd);
  sandbox_->Exec({"getent", "group", "quorval"}, &group);
  auto field = [](const std::string& line, int n) {
    std::istringstream in(line);
    std::string f;
    for (int i = 0; i <= n && std::getline(in, f, ':');) ++i;
    return f;
  };
  const std::string uid = field(passwd, 2), gid = field(group, 2);
  ASSERT_FALSE(uid.empty()) << passwd;
  EXPECT_NE(uid, "0");
  EXPECT_EQ(st["Uid"], uid + "\t" + uid + "\t" + uid + "\t" + uid);
  EXPECT_EQ(st["Gid"], gid + "\t" + gid + "\t" + gid + "\t" + gid);
  EXPECT_EQ(st["Groups"], "");
  EXPECT_EQ(st["CapEff"], "0000000000000000");
  EXPECT_EQ(st["CapPrm"], "0000000000000000");
  EXPECT_EQ(st["CapBnd"], "0000000000000000");
  EXPECT_EQ(st["NoNewPrivs"], "1");
  EXPECT_EQ(st["Seccomp"], "2");
  // The engine's sockets carry the group the ruleset marks, and traffic still flows.
  std::string echo;
  lab_->client().Exec({"python3", "-c",
                       "import socket;s=socket.create_connection(('" + std::string(kInternetHost) +
                           "',8080),timeout=5);print(s.recv(100).decode())"},
                      &echo);
  EXPECT_NE(echo.find(kServerUnderlay), std::string::npos) << echo;
  core->CloseStdin();
  EXPECT_EQ(core->Wait(), 0);
  EXPECT_FALSE(Alive(engine));
  EXPECT_EQ(HostLeftovers(), "");
}

TEST_F(VpnPrivsepTest, CleanStopLeaksNothingWhileTheRulesStand) {
  auto core = StartCore();
  ASSERT_TRUE(WaitConnected(*core));
  StartSender();
  std::this_thread::sleep_for(500ms);
  RuleWatch watch(*lab_);
  core->CloseStdin();
  EXPECT_EQ(core->Wait(), 0);
  int64_t until = watch.Stop();
  std::this_thread::sleep_for(300ms);
  StopSender();
  EXPECT_GT(until, 0);
  EXPECT_FALSE(ProbesFrom(kServerUnderlay).empty()) << "the probes did not go through the tunnel";
  EXPECT_TRUE(NoneInTheClearBefore(until));
  EXPECT_EQ(HostLeftovers(), "");
}

TEST_F(VpnPrivsepTest, KilledEngineEndsTheRunWithAnErrorAndRestoresTheHost) {
  const std::string resolver = sandbox_->Read("/etc/resolv.conf");
  auto core = StartCore();
  ASSERT_TRUE(WaitConnected(*core));
  int engine = EnginePid(core->pid());
  ASSERT_GT(engine, 0);
  StartSender();
  std::this_thread::sleep_for(300ms);
  RuleWatch watch(*lab_);
  kill(engine, SIGKILL);
  EXPECT_EQ(ExpectFailure(*core),
            "соединение прервано: процесс туннеля неожиданно завершился (сигнал 9); сеть восстановлена");
  int64_t until = watch.Stop();
  StopSender();
  EXPECT_TRUE(NoneInTheClearBefore(until));
  EXPECT_EQ(HostLeftovers(), "");
  EXPECT_EQ(sandbox_->Read("/etc/resolv.conf"), resolver);
}

TEST_F(VpnPrivsepTest, KilledRunBlocksUntilRecoveredAndTheNextConnectionWorks) {
  const std::string resolver = sandbox_->Read("/etc/resolv.conf");
  auto core = StartCore();
  ASSERT_TRUE(WaitConnected(*core));
  int engine = EnginePid(core->pid());
  StartSender();
  std::this_thread::sleep_for(300ms);
  core->Signal(SIGKILL);
  EXPECT_EQ(core->Wait(), 128 + SIGKILL);
  // The engine goes with the run, and with them quorval0; the guard stays.
  for (int i = 0; i < 100 && Alive(engine); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(Alive(engine));
  std::this_thread::sleep_for(1500ms);
  StopSender();
  EXPECT_TRUE(ProbesFrom(kClientUnderlay).empty()) << "probes left in the clear after the run was killed";
  // The next run names a leftover; recovery removes them all, and only once is needed.
  auto refused = StartCore();
  EXPECT_EQ(ExpectFailure(*refused), "осталась таблица quorval_client; завершите предыдущий сеанс");
  std::string out;
  EXPECT_EQ(Recover(&out), 0) << out;
  EXPECT_EQ(HostLeftovers(), "");
  EXPECT_EQ(sandbox_->Read("/etc/resolv.conf"), resolver);
  EXPECT_EQ(Recover(&out), 0) << out;  // a clean host stays clean
  auto next = StartCore();
  EXPECT_TRUE(WaitConnected(*next));
  // While a run holds the lock, recovery refuses and touches nothing.
  EXPECT_EQ(Recover(&out), 1);
  EXPECT_NE(out.find("Quorval сейчас подключён; сначала отключитесь"), std::string::npos) << out;
  EXPECT_NE(Client({"ip", "-4", "rule", "show"}).find("28010:"), std::string::npos);
  next->CloseStdin();
  EXPECT_EQ(next->Wait(), 0);
  EXPECT_EQ(HostLeftovers(), "");
}

// Two /1 routes via the ISP (what a hostile DHCP server pushes) win over the tunnel's
// default route in the main table; the guard still keeps the traffic in.
TEST_F(VpnPrivsepTest, RoutesAddedWhileConnectedCannotPullTrafficOut) {
  auto core = StartCore();
  ASSERT_TRUE(WaitConnected(*core));
  ASSERT_TRUE(lab_->Must(lab_->client(), {"ip", "route", "add", "0.0.0.0/1", "via", kIspClientSide}));
  ASSERT_TRUE(lab_->Must(lab_->client(), {"ip", "route", "add", "128.0.0.0/1", "via", kIspClientSide}));
  StartSender();
  std::this_thread::sleep_for(1s);
  RuleWatch watch(*lab_);
  core->CloseStdin();
  EXPECT_EQ(core->Wait(), 0);
  int64_t until = watch.Stop();
  StopSender();
  EXPECT_TRUE(NoneInTheClearBefore(until));
  // The overlay link itself keeps working through the added routes (it is marked).
  lab_->client().Exec({"ip", "route", "del", "0.0.0.0/1"});
  lab_->client().Exec({"ip", "route", "del", "128.0.0.0/1"});
  EXPECT_EQ(HostLeftovers(), "");
}

}  // namespace
}  // namespace quorval::testing
