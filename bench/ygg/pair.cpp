// SPDX-License-Identifier: GPL-3.0-or-later
#include "bench/ygg/pair.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "bench/process_cpu.h"
#include "lib/base/hex.h"
#include "lib/ygg/core.h"
#include "tests/netns/netns.h"

namespace quorval::ygg::bench {
namespace {

using quorval::testing::Netns;
using quorval::testing::RunCommand;

constexpr uint16_t kPort = 7301;

std::array<uint8_t, 32> Seed(uint8_t b) {
  std::array<uint8_t, 32> s;
  s.fill(b);
  return s;
}

std::string AddressText(uint8_t seed_byte) {
  const Address a = AddrForKey(PublicKeyOf(ExpandSeed(Seed(seed_byte))));
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, a.data(), buf, sizeof buf);
  return buf;
}

std::string WriteGoConfig(const std::string& path, uint8_t seed_byte, const std::string& listen,
                          const std::string& peer, const std::string& ifname) {
  const PrivateKey sk = ExpandSeed(Seed(seed_byte));
  nlohmann::json cfg = {
      {"PrivateKey", HexEncode(sk)},
      {"Listen", listen.empty() ? nlohmann::json::array() : nlohmann::json::array({listen})},
      {"Peers", peer.empty() ? nlohmann::json::array() : nlohmann::json::array({peer})},
      {"MulticastInterfaces", nlohmann::json::array()},
      {"AdminListen", "none"},
      {"IfName", ifname},
      {"IfMTU", 65535},
      {"NodeInfoPrivacy", true}};
  std::ofstream(path) << cfg.dump();
  return path;
}

struct Iperf {
  double mbit = 0, pps = 0;
};

std::optional<Iperf> RunIperf(Netns& server_ns, Netns& client_ns, const std::string& server_addr,
                              const std::vector<std::string>& client_args, std::string* error) {
  std::string out;
  int server = server_ns.Spawn({"iperf3", "-s", "-1", "-B", server_addr});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::vector<std::string> argv{"iperf3", "-c", server_addr, "-J"};
  argv.insert(argv.end(), client_args.begin(), client_args.end());
  int rc = client_ns.Exec(argv, &out);
  (void)server;
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (rc != 0 || j.is_discarded() || !j.contains("end")) {
    *error = "iperf3 failed: " + out.substr(0, 300);
    return std::nullopt;
  }
  Iperf r;
  const auto& end = j["end"];
  const auto& sum = end.contains("sum_received") ? end["sum_received"] : end["sum"];
  r.mbit = sum.value("bits_per_second", 0.0) / 1e6;
  if (sum.contains("packets")) {  // UDP: what arrived, lost packets excluded
    const double seconds = sum.value("seconds", 0.0);
    const double got = sum["packets"].get<double>() - sum.value("lost_packets", 0.0);
    r.pps = seconds > 0 ? got / seconds : 0;
  }
  return r;
}

}  // namespace

std::string PairUnavailableReason() {
  if (auto why = quorval::testing::NetnsUnavailableReason(); !why.empty()) return why;
  if (RunCommand({"iperf3", "--version"}) != 0) return "iperf3 is not installed";
  if (access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun";
  return {};
}

std::optional<PairFigures> RunPair(Daemon daemon, const std::string& binary, double seconds,
                                   std::string* error, const std::string& scheme) {
  Netns n1("bp1"), n2("bp2");
  if (!n1.ok() || !n2.ok() || !Netns::Link(n1, "bv1", "10.212.0.1/24", n2, "bv2", "10.212.0.2/24")) {
    *error = "cannot build the namespaces";
    return std::nullopt;
  }
  const uint8_t s1 = 0xb1, s2 = 0xb2;
  const std::string listen = scheme + "://0.0.0.0:" + std::to_string(kPort);
  const std::string peer = scheme + "://10.212.0.1:" + std::to_string(kPort);
  const std::string tag = std::to_string(getpid());
  int p1, p2;
  if (daemon == Daemon::kOurs) {
    p1 = n1.Spawn({binary, "--seed", HexEncode(Seed(s1)), "--listen", listen, "--tun", "yb1"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    p2 = n2.Spawn({binary, "--seed", HexEncode(Seed(s2)), "--peer", peer, "--tun", "yb2"});
  } else {
    auto c1 = WriteGoConfig("/tmp/qv-bench-ygg1-" + tag + ".json", s1, listen, "", "yb1");
    auto c2 = WriteGoConfig("/tmp/qv-bench-ygg2-" + tag + ".json", s2, "", peer, "yb2");
    p1 = n1.Spawn({binary, "-useconffile", c1});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    p2 = n2.Spawn({binary, "-useconffile", c2});
  }
  const std::string a1 = AddressText(s1);
  bool reachable = false;
  for (int i = 0; i < 40 && !reachable; ++i) {
    reachable = n2.Exec({"ping", "-6", "-c", "1", "-W", "1", a1}) == 0;
  }
  if (daemon == Daemon::kYggdrasilGo) {
    unlink(("/tmp/qv-bench-ygg1-" + tag + ".json").c_str());
    unlink(("/tmp/qv-bench-ygg2-" + tag + ".json").c_str());
  }
  if (!reachable) {
    *error = "the pair never reached each other";
    return std::nullopt;
  }
  const std::string t = std::to_string(static_cast<int>(seconds));
  PairFigures f;
  auto measure = [&](const std::vector<std::string>& args, double* mbit, double* pps, double* cpu) {
    const double c0 = quorval::bench::ProcessCpu(p1) + quorval::bench::ProcessCpu(p2);
    const auto w0 = std::chrono::steady_clock::now();
    auto r = RunIperf(n1, n2, a1, args, error);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    if (!r) return false;
    if (mbit) *mbit = r->mbit;
    if (pps) *pps = r->pps;
    *cpu = (quorval::bench::ProcessCpu(p1) + quorval::bench::ProcessCpu(p2) - c0) / wall;
    return true;
  };
  if (!measure({"-u", "-b", "0", "-l", "1232", "-t", t}, &f.udp1280_mbit, &f.udp1280_pps, &f.udp1280_cpu) ||
      !measure({"-u", "-b", "0", "-l", "16", "-t", t}, nullptr, &f.udp64_pps, &f.udp64_cpu) ||
      !measure({"-M", "1380", "-t", t}, &f.tcp_mbit, nullptr, &f.tcp_cpu)) {
    return std::nullopt;
  }
  return f;
}

}  // namespace quorval::ygg::bench
