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

// Brings up one side: the daemon, its TUN address, MTU and keys.
bool StartSide(Netns& ns, bool ours, const std::string& ifname, const std::string& tunnel_cidr,
               KeyFile& key) {
  if (ours) {
    ns.Spawn({WG_TESTPEER_PATH, ifname}, "/tmp/" + ifname + ".log");
  } else {
    ns.Spawn({"wireguard-go", "-f", ifname}, "/tmp/" + ifname + ".log");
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

// Mbit/s that iperf3 measured at the receiver, or a negative number on failure.
double Measure(bool ours, int seconds) {
  static int run = 0;
  std::string tag = std::to_string(getpid() % 100000) + std::to_string(run++ % 10);
  Netns left("wbl"), right("wbr");
  if (!left.ok() || !right.ok() ||
      !Netns::Link(left, "veth0", "10.201.0.1/24", right, "veth0", "10.201.0.2/24")) {
    return -1;
  }
  std::string lif = "qb" + tag + "a", rif = "qb" + tag + "b";
  crypto::Key lk, lp, rk, rp;
  crypto::GenerateKeypair(lk, lp);
  crypto::GenerateKeypair(rk, rp);
  KeyFile lkey(lk), rkey(rk);
  double result = -1;
  if (StartSide(left, ours, lif, "10.10.0.1/24", lkey) && StartSide(right, ours, rif, "10.10.0.2/24", rkey) &&
      left.Exec({"wg", "set", lif, "peer", Base64(rp), "allowed-ips", "10.10.0.2/32", "endpoint",
                 "10.201.0.2:51820"}) == 0 &&
      right.Exec({"wg", "set", rif, "peer", Base64(lp), "allowed-ips", "10.10.0.1/32", "endpoint",
                  "10.201.0.1:51820"}) == 0 &&
      left.Exec({"ping", "-c", "2", "-i", "0.2", "-w", "10", "10.10.0.2"}) == 0) {
    right.Spawn({"iperf3", "-s", "-1", "-B", "10.10.0.2"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string out;
    if (left.Exec({"timeout", std::to_string(seconds + 30), "iperf3", "-c", "10.10.0.2", "-t",
                   std::to_string(seconds), "-J"},
                  &out) == 0) {
      try {
        auto j = nlohmann::json::parse(out);
        result = j["end"]["sum_received"]["bits_per_second"].get<double>() / 1e6;
      } catch (const std::exception&) {
        result = -1;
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
  double go = -1, ours = -1;
  // Alternate the two so that a change in machine load hits both alike; keep the best of each.
  for (int round = 0; round < 2; ++round) {
    double g = Measure(false, seconds);
    double o = Measure(true, seconds);
    std::printf("    round %d: wireguard-go %.0f Mbit/s, ours %.0f Mbit/s\n", round + 1, g, o);
    go = std::max(go, g);
    ours = std::max(ours, o);
  }
  if (go <= 0 || ours <= 0) {
    std::printf("    measurement failed (wireguard-go %.0f, ours %.0f)\n", go, ours);
    return;
  }
  std::printf("    best: wireguard-go %.0f Mbit/s, ours %.0f Mbit/s, ratio %.2f (goal >= 2.0)\n", go, ours,
              ours / go);
}

}  // namespace quorval::wireguard::bench
