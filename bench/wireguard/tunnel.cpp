// SPDX-License-Identifier: GPL-3.0-or-later
// (b) TCP throughput through a tunnel between two namespaces joined by a veth
// pair: our device on both ends against wireguard-go on both ends.
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "bench/wireguard/bench.h"
#include "lib/wireguard/crypto.h"
#include "tests/netns/netns.h"

namespace quorval::wireguard::bench {
namespace {

using quorval::testing::Netns;

std::string Base64(const crypto::Key& k) {
  char out[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(out, sizeof out, k.data(), k.size(), sodium_base64_VARIANT_ORIGINAL);
  return out;
}

struct KeyFile {
  std::string path;
  explicit KeyFile(const crypto::Key& k) {
    char tmpl[] = "/tmp/qv-bench-key-XXXXXX";
    int fd = mkstemp(tmpl);
    path = tmpl;
    fchmod(fd, 0600);
    std::string text = Base64(k) + "\n";
    (void)!write(fd, text.data(), text.size());
    close(fd);
  }
  ~KeyFile() { unlink(path.c_str()); }
};

// CPU seconds (user + system) a process has used so far.
double CpuSeconds(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), {});
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::atof(field.c_str());
    if (i == 15) stime = std::atof(field.c_str());
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Brings up one side: the daemon, its TUN address, MTU and keys.
bool StartSide(Netns& ns, bool ours, const std::string& ifname, const std::string& tunnel_cidr, KeyFile& key,
               int* pid) {
  if (ours) {
    *pid = ns.Spawn({WG_TESTPEER_PATH, ifname}, "/tmp/" + ifname + ".log");
  } else {
    *pid = ns.Spawn({"wireguard-go", "-f", ifname}, "/tmp/" + ifname + ".log");
  }
  std::string sock = "/var/run/wireguard/" + ifname + ".sock";
  for (int i = 0; i < 500; ++i) {
    struct stat st;
    if (stat(sock.c_str(), &st) == 0 && ns.Exec({"ip", "link", "show", ifname}) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ns.Exec({"ip", "addr", "add", tunnel_cidr, "dev", ifname}) == 0 &&
         ns.Exec({"ip", "link", "set", ifname, "mtu", "1420", "up"}) == 0 &&
         ns.Exec({"wg", "set", ifname, "private-key", key.path, "listen-port", "51820"}) == 0;
}

struct Figures {
  double mbits = -1;         // at the receiver
  double cpu_ms_per_mb = 0;  // both daemons together
};

// What iperf3 measured at the receiver, and what the two daemons spent; mbits < 0 on failure.
Figures Measure(bool ours, int seconds) {
  static int run = 0;
  std::string tag = std::to_string(getpid() % 100000) + std::to_string(run++ % 10);
  Netns left("wbl"), right("wbr");
  if (!left.ok() || !right.ok() ||
      !Netns::Link(left, "veth0", "10.201.0.1/24", right, "veth0", "10.201.0.2/24")) {
    return {};
  }
  std::string lif = "qb" + tag + "a", rif = "qb" + tag + "b";
  crypto::Key lk, lp, rk, rp;
  crypto::GenerateKeypair(lk, lp);
  crypto::GenerateKeypair(rk, rp);
  KeyFile lkey(lk), rkey(rk);
  Figures result;
  int lpid = -1, rpid = -1;
  if (StartSide(left, ours, lif, "10.10.0.1/24", lkey, &lpid) &&
      StartSide(right, ours, rif, "10.10.0.2/24", rkey, &rpid) &&
      left.Exec({"wg", "set", lif, "peer", Base64(rp), "allowed-ips", "10.10.0.2/32", "endpoint",
                 "10.201.0.2:51820"}) == 0 &&
      right.Exec({"wg", "set", rif, "peer", Base64(lp), "allowed-ips", "10.10.0.1/32", "endpoint",
                  "10.201.0.1:51820"}) == 0 &&
      left.Exec({"ping", "-c", "2", "-i", "0.2", "-w", "10", "10.10.0.2"}) == 0) {
    right.Spawn({"iperf3", "-s", "-1", "-B", "10.10.0.2"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string out;
    double cpu_before = CpuSeconds(lpid) + CpuSeconds(rpid);
    if (left.Exec({"timeout", std::to_string(seconds + 30), "iperf3", "-c", "10.10.0.2", "-t",
                   std::to_string(seconds), "-J"},
                  &out) == 0) {
      double cpu = CpuSeconds(lpid) + CpuSeconds(rpid) - cpu_before;
      try {
        auto j = nlohmann::json::parse(out);
        result.mbits = j["end"]["sum_received"]["bits_per_second"].get<double>() / 1e6;
        double mb = j["end"]["sum_received"]["bytes"].get<double>() / 1e6;
        result.cpu_ms_per_mb = mb > 0 ? cpu * 1000 / mb : 0;
      } catch (const std::exception&) {
        result.mbits = -1;
      }
    }
  }
  for (const std::string& name : {lif, rif}) {
    unlink(("/var/run/wireguard/" + name + ".sock").c_str());
    unlink(("/tmp/" + name + ".log").c_str());
  }
  return result;
}

}  // namespace

void RunTunnel() {
  std::string reason = quorval::testing::NetnsUnavailableReason();
  if (!reason.empty()) {
    std::printf("(b) tunnel throughput: skipped: %s\n", reason.c_str());
    return;
  }
  crypto::Init();
  const char* env = getenv("QV_BENCH_SECONDS");
  int seconds = env ? std::atoi(env) : 10;
  std::printf("(b) TCP throughput, iperf3 -t %d through a tunnel (MTU 1420) between two namespaces\n",
              seconds);
  Figures go, ours;
  // Alternate the two so that a change in machine load hits both alike; keep the best of each.
  for (int round = 0; round < 2; ++round) {
    Figures g = Measure(false, seconds);
    Figures o = Measure(true, seconds);
    std::printf(
        "    round %d: wireguard-go %.0f Mbit/s (%.1f ms CPU/MB), ours %.0f Mbit/s (%.1f ms CPU/MB)\n",
        round + 1, g.mbits, g.cpu_ms_per_mb, o.mbits, o.cpu_ms_per_mb);
    if (g.mbits > go.mbits) go = g;
    if (o.mbits > ours.mbits) ours = o;
  }
  if (go.mbits <= 0 || ours.mbits <= 0) {
    std::printf("    measurement failed (wireguard-go %.0f, ours %.0f)\n", go.mbits, ours.mbits);
    return;
  }
  std::printf("    best: wireguard-go %.0f Mbit/s, ours %.0f Mbit/s, ratio %.2f (goal >= 2.0)\n", go.mbits,
              ours.mbits, ours.mbits / go.mbits);
  std::printf("    daemon CPU per MB: wireguard-go %.1f ms, ours %.1f ms, ratio %.2f\n", go.cpu_ms_per_mb,
              ours.cpu_ms_per_mb, ours.cpu_ms_per_mb > 0 ? go.cpu_ms_per_mb / ours.cpu_ms_per_mb : 0.0);
  std::printf("    (both figures depend on how busy the machine's two cores are with other work)\n");
}

}  // namespace quorval::wireguard::bench
