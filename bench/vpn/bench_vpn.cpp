// SPDX-License-Identifier: GPL-3.0-or-later
// bench_vpn: the privileged core connecting in the lab, as a desktop would.
//   - connect time: process start to the first "Подключено", median of N runs,
//     with the time to each earlier status report, against the lab's local peer;
//   - resident memory of the privileged run and its engine process while connected
//     and moving traffic;
//   - iperf3 from a plain program in the client namespace through quorval0,
//     next to plain routing through the ISP in the same lab.
// Needs root (namespaces, overlayfs); prints figures, asserts nothing.
//   bench_vpn [runs] [iperf-seconds]
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/profile/profile.h"
#include "lib/base/hex.h"
#include "lib/base/random.h"
#include "tests/core/vpn/sandbox.h"
#include "tests/tools/server-ns/lab.h"
#include "tests/tools/server-ns/lab_profile.h"

using namespace quorval;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

long RssKb(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// A field of /proc/<pid>/smaps_rollup in kB (Pss: shared pages split between their users).
long RollupKb(int pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field)) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

// The privileged run and its engine process (its children).
std::vector<int> RunTree(int pid) {
  std::vector<int> out{pid};
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  for (int child; in >> child;) out.push_back(child);
  return out;
}

struct Memory {
  long rss_run = 0, rss_engine = 0, pss = 0;
  long rss() const { return rss_run + rss_engine; }
};

Memory MemoryOf(int pid) {
  Memory m;
  for (int p : RunTree(pid)) {
    (p == pid ? m.rss_run : m.rss_engine) += RssKb(p);
    m.pss += RollupKb(p, "Pss:");
  }
  return m;
}

std::string Iperf(testing::Lab& lab, int seconds) {
  lab.internet().Spawn({"iperf3", "-s", "-1", "-B", testing::kInternetHost}, lab.workdir() + "/iperf3-s.log");
  for (int i = 0; i < 100; ++i) {
    std::string ss;
    lab.internet().Exec({"ss", "-Hltn", "sport", "=", ":5201"}, &ss);
    if (ss.find("5201") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::string out;
  lab.client().Exec({"iperf3", "-c", testing::kInternetHost, "-t", std::to_string(seconds), "-J"}, &out);
  try {
    auto j = nlohmann::json::parse(out);
    if (j.contains("error")) return "iperf3: " + j["error"].get<std::string>();
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f Mbit/s",
                  j["end"]["sum_received"]["bits_per_second"].get<double>() / 1e6);
    return buf;
  } catch (const std::exception& e) {
    return std::string("cannot read iperf3 output: ") + e.what();
  }
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 10;
  int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
  if (auto why = testing::NetnsUnavailableReason(); !why.empty()) {
    std::printf("bench_vpn: skipped: %s\n", why.c_str());
    return 0;
  }
  std::string core_bin = std::string(QUORVAL_BINARY_DIR) + "/stage/libexec/quorval-core";
  testing::Lab lab("bv");
  auto server = testing::NewWgKeyPair(), client = testing::NewWgKeyPair();
  auto psk = testing::NewPresharedKey();
  if (!lab.ok() || !lab.StartOverlayPeer() ||
      !lab.StartServerWireguardGo(server, client.public_key, psk, 1200)) {
    std::printf("bench_vpn: lab: %s\n", lab.error().c_str());
    return 1;
  }
  testing::Sandbox sandbox(lab.client());
  if (!sandbox.ok()) {
    std::printf("bench_vpn: cannot make the client's private /etc and /run\n");
    return 1;
  }
  sandbox.WriteFile("/etc/hosts", "127.0.0.1 localhost\n" + testing::Lab::hosts_line());
  profile::Profile p = testing::LabProfile(lab, "bench", 1200, client, server, psk);
  p.peers = std::vector<std::string>{lab.peer_uri_by_name()};
  std::vector<uint8_t> seed(32);
  MustRandomBytes(seed);
  std::string line = "{\"profile\":" + profile::ToJSON(p) + ",\"seed\":\"" + HexEncode(seed) + "\"}\n";

  std::printf("plain routing through the ISP: %s\n", Iperf(lab, seconds).c_str());

  std::vector<double> to_ygg, to_wg, to_connected;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    auto core = sandbox.Start({core_bin, "--vpn"});
    core->Write(line);
    bool connected = false;
    while (auto ev = core->ReadLine(std::chrono::seconds(120))) {
      auto now = Clock::now() - start;
      if (ev->find("Подключение к Yggdrasil") != std::string::npos) to_ygg.push_back(Ms(now));
      if (ev->find("Проверка WireGuard") != std::string::npos) to_wg.push_back(Ms(now));
      if (ev->find("\"connected\":true") != std::string::npos) {
        to_connected.push_back(Ms(now));
        connected = true;
        break;
      }
      if (ev->find("\"error\"") != std::string::npos) {
        std::printf("run %d: %s\n", i, ev->c_str());
        break;
      }
    }
    if (connected && i == runs - 1) {
      Memory idle = MemoryOf(core->pid());
      Memory peak = idle;
      std::thread sampler([&] {
        for (int k = 0; k < seconds * 10; ++k) {
          Memory now = MemoryOf(core->pid());
          if (now.rss() > peak.rss()) peak = now;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      });
      std::string through = Iperf(lab, seconds);
      sampler.join();
      std::printf("iperf3 through quorval0 (wireguard-go server): %s\n", through.c_str());
      std::printf(
          "privileged run + engine resident memory: %.1f MB connected (run %.1f + engine %.1f, Pss %.1f), "
          "%.1f MB peak while moving traffic (run %.1f + engine %.1f, Pss %.1f) (goal <= 40 MB)\n",
          idle.rss() / 1024.0, idle.rss_run / 1024.0, idle.rss_engine / 1024.0, idle.pss / 1024.0,
          peak.rss() / 1024.0, peak.rss_run / 1024.0, peak.rss_engine / 1024.0, peak.pss / 1024.0);
    }
    core->CloseStdin();
    core->Wait();
  }
  std::printf(
      "connect time over %zu runs (median): start -> \"Подключение к Yggdrasil…\" %.0f ms, -> \"Проверка "
      "WireGuard…\" %.0f ms, -> \"Подключено\" %.0f ms (goal <= 1500 ms)\n",
      to_connected.size(), Median(to_ygg), Median(to_wg), Median(to_connected));
  std::string each;
  for (double ms : to_connected) each += (each.empty() ? "" : " ") + std::to_string(static_cast<long>(ms));
  std::printf("start -> \"Подключено\" per run, ms: %s\n", each.c_str());
  return 0;
}
