// SPDX-License-Identifier: GPL-3.0-or-later
// soak [--minutes N] [--rate PACKETS_PER_SECOND]
//
// Faults under load. In the tunnel lab (client, server and internet namespaces)
// our tunnel session runs in a child process on the client, our overlay peer
// and our WireGuard device on the server. A steady UDP stream with sequence
// numbers goes from the client through the tunnel to the internet host while,
// in turn, the client's link goes down and up, the overlay peer is killed and
// restarted, and 30 % of the client's packets are dropped (tc netem, or an
// nftables random drop where this kernel has no netem). Prints, per fault, the
// recovery time (from the fault's end to the first packet through) and the
// packets lost; and every 30 s the resident memory and open descriptors of the
// session process, the overlay peer and the WireGuard server. Needs root.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/session.h"
#include "core/rawtun/file.h"
#include "lib/base/hex.h"
#include "tests/tools/server-ns/lab.h"
#include "tests/tools/server-ns/lab_profile.h"

namespace quorval::soak {
namespace {

using Clock = std::chrono::steady_clock;
using testing::Lab;

constexpr int kMtu = 1280;
constexpr uint16_t kSinkPort = 9977;
constexpr size_t kPayload = 1000;
// Fixed so that the restarted peer keeps its address and the profile stays valid.
constexpr char kPeerSeed[] = "5050505050505050505050505050505050505050505050505050505050505050";

double Since(Clock::time_point t0, Clock::time_point t = Clock::now()) {
  return std::chrono::duration<double>(t - t0).count();
}

// Resident memory in KiB and open descriptors of a process; -1 when unknown.
std::pair<long, long> Usage(int pid) {
  if (pid <= 0) return {-1, -1};
  long rss = -1;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) rss = std::atol(line.c_str() + 6);
  }
  long fds = -1;
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    fds = 0;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++fds;
    }
    closedir(d);
  }
  return {rss, fds};
}

// The pid of the process holding a UDP port in a namespace (the WireGuard server).
int PidOnUdpPort(testing::Netns& ns, int port) {
  std::string out;
  ns.Exec({"ss", "-Hlunp", "sport", "=", ":" + std::to_string(port)}, &out);
  size_t at = out.find("pid=");
  return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 4);
}

std::string RandomSeed() {
  std::vector<uint8_t> b(32);
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  bool ok = fd >= 0 && read(fd, b.data(), b.size()) == 32;
  if (fd >= 0) close(fd);
  return ok ? HexEncode(b) : std::string();
}

// The tunnel session in a child process on the client; returns its pid once the
// first handshake is done, -1 on failure. Closing `stop_fd` ends it.
int StartSession(Lab& lab, const profile::Profile& p, int& stop_fd) {
  int ready[2], stop[2];
  if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(stop, O_CLOEXEC) != 0) return -1;
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    close(stop[1]);
    auto fail = [&](const std::string& why) {
      std::string line = "error " + why + "\n";
      (void)!write(ready[1], line.data(), line.size());
      _exit(1);
    };
    if (!lab.client().EnterThisThread()) fail("cannot enter the client namespace");
    auto tun = rawtun::OpenTun("quorval0");
    if (!tun) fail(tun.error().text());
    if (!lab.ConfigureClientTun("quorval0", kMtu)) fail(lab.error());
    auto session = engine::Session::New(RandomSeed(), p);
    if (!session) fail(session.error().text());
    if (auto st = (*session)->Start(std::move(*tun)); !st) fail(st.error().text());
    if (auto st = (*session)->Probe(); !st) fail(st.error().text());
    (void)!write(ready[1], "ok\n", 3);
    char c;
    while (read(stop[0], &c, 1) > 0) {
    }
    (*session)->Close();
    _exit(0);
  }
  close(ready[1]);
  close(stop[0]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = read(ready[0], buf, sizeof buf)) > 0) {
    text.append(buf, n);
    if (text.find('\n') != std::string::npos) break;
  }
  close(ready[0]);
  if (text != "ok\n") {
    std::printf("soak: the session did not start: %s\n", text.empty() ? "(no answer)" : text.c_str());
    close(stop[1]);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  stop_fd = stop[1];
  return pid;
}

// The traffic: numbered datagrams from the client to the internet host, and when each arrived.
class Stream {
 public:
  Stream(Lab& lab, int rate) : lab_(lab), rate_(rate) {}

  bool Start() {
    {
      testing::ThreadInNetns in(lab_.internet());
      if (!in.ok()) return false;
      sink_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(kSinkPort);
      inet_pton(AF_INET, testing::kInternetHost, &a.sin_addr);
      if (bind(sink_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
      timeval tv{0, 200000};
      setsockopt(sink_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    {
      testing::ThreadInNetns in(lab_.client());
      if (!in.ok()) return false;
      source_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(kSinkPort);
      inet_pton(AF_INET, testing::kInternetHost, &a.sin_addr);
      if (connect(source_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    }
    t0_ = Clock::now();
    sender_ = std::thread([this] { Send(); });
    receiver_ = std::thread([this] { Receive(); });
    return true;
  }

  void Stop() {
    stop_ = true;
    if (sender_.joinable()) sender_.join();
    if (receiver_.joinable()) receiver_.join();
    close(source_);
    close(sink_);
  }

  // Sent and received packets whose send time lies in [from, to) seconds.
  std::pair<uint64_t, uint64_t> Count(double from, double to) {
    std::lock_guard lock(mu_);
    uint64_t sent = 0, got = 0;
    for (size_t i = 0; i < sent_at_.size(); ++i) {
      if (sent_at_[i] < from || sent_at_[i] >= to) continue;
      ++sent;
      if (i < received_.size() && received_[i]) ++got;
    }
    return {sent, got};
  }
  // The first packet sent at or after `t` that arrived: its send time; -1 if none yet.
  double FirstThroughAfter(double t) {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < sent_at_.size(); ++i) {
      if (sent_at_[i] >= t && i < received_.size() && received_[i]) return sent_at_[i];
    }
    return -1;
  }
  double now() const { return Since(t0_); }

 private:
  void Send() {
    std::vector<uint8_t> buf(kPayload, 0x5a);
    auto next = Clock::now();
    const auto gap = std::chrono::nanoseconds(1'000'000'000 / rate_);
    for (uint64_t seq = 0; !stop_; ++seq) {
      std::memcpy(buf.data(), &seq, sizeof seq);
      {
        std::lock_guard lock(mu_);
        sent_at_.push_back(Since(t0_));
      }
      (void)send(source_, buf.data(), buf.size(), MSG_DONTWAIT);
      next += gap;
      std::this_thread::sleep_until(next);
    }
  }
  void Receive() {
    std::vector<uint8_t> buf(65536);
    while (!stop_) {
      ssize_t n = recv(sink_, buf.data(), buf.size(), 0);
      if (n < static_cast<ssize_t>(sizeof(uint64_t))) continue;
      uint64_t seq;
      std::memcpy(&seq, buf.data(), sizeof seq);
      std::lock_guard lock(mu_);
      if (seq >= sent_at_.size()) continue;
      if (received_.size() <= seq) received_.resize(seq + 1, false);
      received_[seq] = true;
    }
  }

  Lab& lab_;
  int rate_;
  int sink_ = -1, source_ = -1;
  Clock::time_point t0_;
  std::atomic<bool> stop_{false};
  std::thread sender_, receiver_;
  std::mutex mu_;
  std::vector<double> sent_at_;
  std::vector<bool> received_;
};

struct Fault {
  std::string name;
  std::function<bool()> begin, end;
  int hold_seconds;
};

}  // namespace
}  // namespace quorval::soak

int main(int argc, char** argv) {
  using namespace quorval::soak;
  using quorval::testing::Lab;
  double minutes = 5;
  int rate = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    if (opt == "--minutes")
      minutes = std::atof(argv[i + 1]);
    else if (opt == "--rate")
      rate = std::max(1, std::atoi(argv[i + 1]));
  }
  if (auto why = quorval::testing::NetnsUnavailableReason(); !why.empty()) {
    std::printf("soak: skipped: %s\n", why.c_str());
    return 0;
  }
  signal(SIGPIPE, SIG_IGN);
  Lab lab("sk");
  auto server = quorval::testing::NewWgKeyPair(), client = quorval::testing::NewWgKeyPair();
  auto psk = quorval::testing::NewPresharedKey();
  if (!lab.ok() || !lab.StartOverlayPeer(kPeerSeed) ||
      !lab.StartServerOurDevice(server, client.public_key, psk, kMtu)) {
    std::printf("soak: the lab did not come up: %s\n", lab.error().c_str());
    return 1;
  }
  auto profile = quorval::testing::LabProfile(lab, "soak", kMtu, client, server, psk);
  int stop_fd = -1;
  int session = StartSession(lab, profile, stop_fd);
  if (session < 0) return 1;
  int wg_pid = PidOnUdpPort(lab.server(), quorval::testing::kWireGuardPort);

  // Packet loss: netem where the kernel has it, else nftables dropping at random.
  std::string probe;
  bool netem =
      lab.client().Exec({"tc", "qdisc", "add", "dev", "un0", "root", "netem", "loss", "30%"}, &probe) == 0;
  if (netem) lab.client().Exec({"tc", "qdisc", "del", "dev", "un0", "root"});
  const std::string nft_file = lab.workdir() + "/soak-loss.nft";
  {
    std::ofstream f(nft_file);
    f << "table inet qvsoak {\n"
         "  chain out { type filter hook output priority 0; oifname \"un0\" numgen random mod 100 < 30 drop; "
         "}\n"
         "  chain in { type filter hook input priority 0; iifname \"un0\" numgen random mod 100 < 30 drop; "
         "}\n"
         "}\n";
  }

  std::vector<Fault> faults = {
      {"link down/up (client veth)",
       [&] {
         return lab.Must(lab.client(), {"ip", "link", "set", "un0", "down"});
       },
       [&] {
         // Taking the link down drops the routes through it and its IPv6 address;
         // put them back as a desktop's network manager does when the link returns.
         if (!lab.Must(lab.client(), {"ip", "link", "set", "un0", "up"}) ||
             !lab.Must(lab.client(),
                       {"ip", "-6", "addr", "replace",
                        std::string(quorval::testing::kClientUnderlay6) + "/64", "dev", "un0", "nodad"}))
           return false;
         // The link's own prefix routes come back a moment after it is up.
         for (int i = 0;; ++i) {
           if (lab.Must(lab.client(),
                        {"ip", "route", "replace", "default", "via", quorval::testing::kIspClientSide}) &&
               lab.Must(lab.client(), {"ip", "-6", "route", "replace", "default", "via", "2001:db8:251::1"}))
             return true;
           if (i == 50) return false;
           std::this_thread::sleep_for(std::chrono::milliseconds(100));
         }
       },
       5},
      {"overlay peer killed and restarted", [&] { return lab.RestartOverlayPeer(); }, [&] { return true; },
       0},
      {netem ? "30% loss (tc netem)" : "30% loss (nftables; no netem in this kernel)",
       [&] {
         if (netem)
           return lab.Must(lab.client(),
                           {"tc", "qdisc", "add", "dev", "un0", "root", "netem", "loss", "30%"});
         return lab.Must(lab.client(), {"nft", "-f", nft_file});
       },
       [&] {
         if (netem) return lab.Must(lab.client(), {"tc", "qdisc", "del", "dev", "un0", "root"});
         return lab.Must(lab.client(), {"nft", "delete", "table", "inet", "qvsoak"});
       },
       15},
  };

  Stream stream(lab, rate);
  if (!stream.Start()) {
    std::printf("soak: cannot start the traffic\n");
    return 1;
  }
  std::printf("soak: %.1f min, %d datagrams/s of %zu bytes client -> internet through the tunnel\n", minutes,
              rate, kPayload);
  std::printf("soak: session pid %d, overlay peer pid %d, WireGuard server pid %d\n", session,
              lab.overlay_peer_pid(), wg_pid);
  std::fflush(stdout);

  const double end = minutes * 60;
  double next_sample = 0;
  auto sample = [&] {
    auto [srss, sfds] = Usage(session);
    auto [prss, pfds] = Usage(lab.overlay_peer_pid());
    auto [wrss, wfds] = Usage(wg_pid);
    double t = stream.now();
    auto [sent, got] = stream.Count(0, t - 2);
    std::printf(
        "t=%6.0fs  session rss %6ld KiB fds %3ld | peer rss %6ld KiB fds %3ld | wg-server rss %6ld KiB fds "
        "%3ld"
        " | delivered %llu/%llu\n",
        t, srss, sfds, prss, pfds, wrss, wfds, static_cast<unsigned long long>(got),
        static_cast<unsigned long long>(sent));
    std::fflush(stdout);
  };
  auto wait_until = [&](double t) {
    while (stream.now() < t) {
      if (stream.now() >= next_sample) {
        sample();
        next_sample += 30;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  };

  struct Result {
    std::string name;
    double start, restored, recovery;
    uint64_t sent, lost;
  };
  std::vector<Result> results;
  size_t turn = 0;
  wait_until(20);
  while (stream.now() + 60 < end) {
    Fault& f = faults[turn++ % faults.size()];
    double start = stream.now();
    if (!f.begin()) {
      std::printf("soak: %s: could not start the fault: %s\n", f.name.c_str(), lab.error().c_str());
      wait_until(stream.now() + 40);
      continue;
    }
    wait_until(start + f.hold_seconds);
    if (!f.end()) {
      std::printf("soak: %s: could not end the fault: %s\n", f.name.c_str(), lab.error().c_str());
      break;
    }
    double restored = stream.now();
    // Recovered: the first packet sent after the fault ended got through (wait up to 40 s).
    double through = -1;
    while (through < 0 && stream.now() < restored + 40) {
      wait_until(stream.now() + 0.2);
      through = stream.FirstThroughAfter(restored);
    }
    wait_until(std::max(stream.now(), restored + 40));  // a quiet spell before the next fault
    auto [sent, got] = stream.Count(start, through < 0 ? stream.now() : through);
    results.push_back({f.name, start, restored, through < 0 ? -1 : through - restored, sent, sent - got});
    const auto& r = results.back();
    if (r.recovery < 0) {
      std::printf("fault at t=%6.0fs  %-45s NOT recovered within 40 s; %llu of %llu packets lost\n", r.start,
                  r.name.c_str(), static_cast<unsigned long long>(r.lost),
                  static_cast<unsigned long long>(r.sent));
    } else {
      std::printf(
          "fault at t=%6.0fs  %-45s recovered %5.2f s after it ended; lost %llu of %llu packets (%llu "
          "bytes)\n",
          r.start, r.name.c_str(), r.recovery, static_cast<unsigned long long>(r.lost),
          static_cast<unsigned long long>(r.sent), static_cast<unsigned long long>(r.lost * kPayload));
    }
    std::fflush(stdout);
  }
  wait_until(end);
  sample();
  stream.Stop();
  close(stop_fd);
  int status = 0;
  waitpid(session, &status, 0);

  std::printf("soak: %zu faults; session exit status %d\n", results.size(), status);
  for (const auto& r : results) {
    std::printf("  %-45s t=%6.0fs  recovery %s  lost %llu/%llu packets\n", r.name.c_str(), r.start,
                r.recovery < 0 ? "none" : (std::to_string(r.recovery).substr(0, 5) + " s").c_str(),
                static_cast<unsigned long long>(r.lost), static_cast<unsigned long long>(r.sent));
  }
  return 0;
}
