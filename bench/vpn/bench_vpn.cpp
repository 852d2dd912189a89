// SPDX-License-Identifier: GPL-3.0-or-later
// bench_vpn: the privileged core connecting in the lab, as a desktop would.
//   - connect time: process start to the first "Подключено", median of N runs,
//     with the time to each earlier status report, against the lab's local peer;
//   - resident memory of the privileged run and its engine process while connected
//     and moving traffic;
//   - iperf3 both ways from a plain program in the client namespace through quorval0,
//     next to plain routing through the ISP in the same lab, and next to R4 of
//     bench_tunnel measured in the same run (our session in this program's own
//     process against the same servers: our overlay peer and our WireGuard device),
//     with the ratio of the two.
// --cpus N pins the bench and everything it starts to N CPUs.
// Needs root (namespaces, overlayfs); prints figures, asserts nothing.
//   bench_vpn [runs] [iperf-seconds] [--runs N] [--seconds N] [--cpus N]
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench/cpu_pin.h"
#include "bench/tunnel/figures.h"
#include "bench/tunnel/measure.h"
#include "bench/tunnel/roads.h"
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
  int runs = 10;
  int seconds = 5;
  int cpus = 0;
  for (int i = 1, positional = 0; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&] { return i + 1 < argc ? std::atoi(argv[++i]) : 0; };
    if (a == "--runs") {
      runs = value();
    } else if (a == "--seconds") {
      seconds = value();
    } else if (a == "--cpus") {
      cpus = value();
      if (cpus < 1) runs = 0;  // shows the usage
    } else if (!a.empty() && std::isdigit(static_cast<unsigned char>(a[0])) && positional < 2) {
      (positional++ == 0 ? runs : seconds) = std::atoi(a.c_str());
    } else {
      runs = 0;
    }
  }
  if (runs < 1 || seconds < 1) {
    std::fprintf(stderr, "usage: bench_vpn [runs] [iperf-seconds] [--runs N] [--seconds N] [--cpus N]\n");
    return 2;
  }
  // Before any thread or child exists, so that all of them inherit the set.
  if (cpus > 0) {
    std::string error;
    std::string pinned = bench::PinToCpus(cpus, &error);
    if (pinned.empty()) {
      std::fprintf(stderr, "bench_vpn: --cpus %d: %s\n", cpus, error.c_str());
      return 2;
    }
    std::printf("pinned to %d CPU(s): %s (the bench, its children and the servers)\n", cpus, pinned.c_str());
  }
  const std::string counters = bench::CheckProcessCounters();
  if (auto why = testing::NetnsUnavailableReason(); !why.empty()) {
    std::printf("bench_vpn: skipped: %s\n", why.c_str());
    return 0;
  }
  std::string core_bin = std::string(QUORVAL_BINARY_DIR) + "/stage/libexec/quorval-core";
  testing::Lab lab("bv");
  auto server = testing::NewWgKeyPair(), client = testing::NewWgKeyPair();
  auto psk = testing::NewPresharedKey();
  // The servers R4 runs against, so that the two client paths meet the same ones.
  if (!lab.ok() || !lab.StartOverlayPeer() ||
      !lab.StartServerOurDevice(server, client.public_key, psk, bench::kMtu)) {
    std::printf("bench_vpn: lab: %s\n", lab.error().c_str());
    return 1;
  }
  testing::Sandbox sandbox(lab.client());
  if (!sandbox.ok()) {
    std::printf("bench_vpn: cannot make the client's private /etc and /run\n");
    return 1;
  }
  sandbox.WriteFile("/etc/hosts", "127.0.0.1 localhost\n" + testing::Lab::hosts_line());
  profile::Profile p = testing::LabProfile(lab, "bench", bench::kMtu, client, server, psk);
  p.peers = std::vector<std::string>{lab.peer_uri_by_name()};
  std::vector<uint8_t> seed(32);
  MustRandomBytes(seed);
  std::string line = "{\"profile\":" + profile::ToJSON(p) + ",\"seed\":\"" + HexEncode(seed) + "\"}\n";

  std::printf("plain routing through the ISP: %s\n", Iperf(lab, seconds).c_str());

  const std::vector<bench::Dir> dirs{bench::Dir::kUp, bench::Dir::kDown};
  bench::Figures privileged;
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
      // The memory peak while the upload runs, then both directions' figures.
      std::atomic<bool> moving{true};
      std::thread sampler([&] {
        while (moving.load()) {
          Memory now = MemoryOf(core->pid());
          if (now.rss() > peak.rss()) peak = now;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      });
      const bench::ClientSide side{RunTree(core->pid()), "quorval0"};
      privileged = bench::MeasureEach(lab, seconds, side, dirs);
      moving = false;
      sampler.join();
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

  // R4 right after, in a child of its own (the overlay's packet stack is one per process).
  bench::Options o;
  o.seconds = seconds;
  const bench::Figures r4 =
      bench::InChild([&] { return bench::SessionScenario(o, bench::Server::kOurOverlayOurDevice, dirs); });
  std::printf(
      "iperf3 through quorval0, %d s each way, against our overlay peer + our device on the server:\n%s\n",
      seconds, counters.c_str());
  bench::PrintHeader();
  const std::string vpn_label = "privileged path: quorval-core --vpn (run + engine)";
  const std::string r4_label = "R4 our session in this bench's process";
  if (privileged.empty()) privileged = bench::NotMeasured("the last run did not connect");
  for (bench::Dir d : dirs)
    bench::PrintRow(d == bench::Dir::kUp ? vpn_label : "  privileged path download (iperf3 -R)",
                    privileged.at(d));
  for (bench::Dir d : dirs) bench::PrintRow(bench::RowLabel("R4", r4_label, d), r4.at(d));
  for (bench::Dir d : dirs) {
    if (!privileged.at(d).mbit || !r4.at(d).mbit || *r4.at(d).mbit <= 0) continue;
    const bench::Figure& v = privileged.at(d);
    const bench::Figure& r = r4.at(d);
    std::printf("privileged path %s against R4: throughput %.2f x (goal >= 0.9)", bench::DirName(d),
                *v.mbit / *r.mbit);
    if (v.cpu_s_per_gb > 0 && r.cpu_s_per_gb > 0)
      std::printf(", client CPU per byte %.2f vs %.2f s/GB", v.cpu_s_per_gb, r.cpu_s_per_gb);
    std::printf(", retransmits %ld vs %ld\n", v.retransmits, r.retransmits);
  }
  return 0;
}
