// SPDX-License-Identifier: GPL-3.0-or-later
// bench_ygg: IPv6 packet throughput between two of our nodes over one link on
// loopback, tcp:// and then quic://, at 1280- and 64-byte packets, and the CPU
// it costs (both nodes run in this process, so the CPU figure is the pair's).
//
// Then, where namespaces, TUN and iperf3 are available, the same kind of link between two
// daemons with kernel TUNs measured with iperf3 (UDP at 1280 and 64 bytes, TCP at MSS 1380):
// our ygg-peer pair and, given --ygg-go PATH (or QUORVAL_YGG_GO), a yggdrasil-go pair.
//
//   bench_ygg [--seconds N] [--window PACKETS] [--ygg-go PATH]
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/alloc_count.h"
#include "bench/ygg/pair.h"
#include "lib/ygg/core.h"

namespace {

using namespace quorval::ygg;
using Clock = std::chrono::steady_clock;

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

CoreConfig Config(uint8_t byte) {
  std::array<uint8_t, 32> seed;
  seed.fill(byte);
  CoreConfig cfg;
  cfg.private_key = ExpandSeed(seed);
  return cfg;
}

std::vector<uint8_t> Packet(const Address& src, const Address& dst, size_t size) {
  std::vector<uint8_t> p(size, 0x5a);
  p[0] = 0x60;
  p[1] = p[2] = p[3] = 0;
  p[4] = static_cast<uint8_t>((size - 40) >> 8);
  p[5] = static_cast<uint8_t>(size - 40);
  p[6] = 59;
  p[7] = 64;
  std::memcpy(p.data() + 8, src.data(), 16);
  std::memcpy(p.data() + 24, dst.data(), 16);
  return p;
}

struct Figures {
  double seconds = 0, packets = 0, mbit = 0, cpu = 0;
  double allocs = 0;  // heap allocations per delivered packet, both nodes
};

// Sends from a to b with at most `window` packets in flight (sent but not yet read), like a
// sender that backs off when the path is full; counts what b reads.
// Counts the packets of the size under test that arrive at a node, until its pipe closes.
struct Receiver {
  std::atomic<size_t> size{0};
  std::atomic<uint64_t> received{0};
  std::thread thread;
  void Start(std::shared_ptr<PacketPipe> pipe) {
    thread = std::thread([this, pipe] {
      std::vector<uint8_t> buf(70000);
      for (;;) {
        auto n = pipe->Read(buf);
        if (!n) return;
        if (*n == size.load(std::memory_order_relaxed)) received.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
};

Figures Run(Core& a, Core& b, Receiver& rx, size_t size, double seconds, uint64_t window) {
  auto pa = a.Pipe();
  rx.size = size;
  auto& received = rx.received;
  auto pkt = Packet(a.address(), b.address(), size);
  // Warm up: lookup, session and path.
  for (int i = 0; i < 200 && received.load() == 0; ++i) {
    (void)pa->Write(pkt);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  uint64_t sent = 0;
  const uint64_t base = received.load();
  const double cpu0 = CpuSeconds();
  const unsigned long long allocs0 = quorval::bench::Allocations();
  const auto t0 = Clock::now();
  const auto end = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  auto last_progress = t0;
  uint64_t last_seen = base;
  while (Clock::now() < end) {
    const uint64_t got = received.load(std::memory_order_relaxed);
    if (got != last_seen) {
      last_seen = got;
      last_progress = Clock::now();
    }
    // Packets lost on the way never arrive: after a short stall, forgive what is outstanding.
    if (sent - (got - base) >= window) {
      if (Clock::now() - last_progress > std::chrono::milliseconds(20)) {
        sent = got - base;
        last_progress = Clock::now();
      }
      std::this_thread::sleep_for(std::chrono::microseconds(20));
      continue;
    }
    if (pa->Write(pkt)) ++sent;
  }
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = CpuSeconds() - cpu0;
  const unsigned long long allocs = quorval::bench::Allocations() - allocs0;
  const uint64_t delivered = received.load() - base;
  (void)b;
  Figures f;
  f.seconds = wall;
  f.packets = delivered / wall;
  f.mbit = delivered * size * 8 / wall / 1e6;
  f.cpu = cpu / wall;
  f.allocs = delivered > 0 ? static_cast<double>(allocs) / static_cast<double>(delivered) : 0;
  return f;
}

void PrintPair(const char* name, const quorval::ygg::bench::PairFigures& f) {
  std::printf("%-14s %9.1f %10.0f %8.2f %10.0f %8.2f %9.1f %8.2f\n", name, f.udp1280_pps * 1280 * 8 / 1e6,
              f.udp1280_pps, f.udp1280_cpu, f.udp64_pps, f.udp64_cpu, f.tcp_mbit, f.tcp_cpu);
}

void RunPairs(double seconds, const std::string& ygg_go) {
  using namespace quorval::ygg::bench;
  if (auto why = PairUnavailableReason(); !why.empty()) {
    std::printf("\ndaemon pairs skipped: %s\n", why.c_str());
    return;
  }
  std::printf("\ndaemon pairs in namespaces, kernel TUNs, one link, iperf3 %.0f s per figure\n", seconds);
  std::printf("%-14s %9s %10s %8s %10s %8s %9s %8s\n", "pair", "1280 Mb/s", "1280 pps", "cores", "64 pps",
              "cores", "TCP Mb/s", "cores");
  std::string error;
  for (const char* scheme : {"tcp", "quic"}) {
    const std::string name = std::string("quorval ") + scheme;
    if (auto ours = RunPair(Daemon::kOurs, YGG_PEER_PATH, seconds, &error, scheme)) {
      PrintPair(name.c_str(), *ours);
    } else {
      std::printf("%-14s failed: %s\n", name.c_str(), error.c_str());
    }
  }
  if (ygg_go.empty()) {
    std::printf("%-14s not available (pass --ygg-go PATH to a locally built yggdrasil)\n", "yggdrasil-go");
  } else if (auto go = RunPair(Daemon::kYggdrasilGo, ygg_go, seconds, &error)) {
    PrintPair("yggdrasil-go", *go);
  } else {
    std::printf("%-14s failed: %s\n", "yggdrasil-go", error.c_str());
  }
}

bool RunLoopback(const std::string& scheme, double seconds, uint64_t window) {
  CoreOptions lb;
  lb.listen = {scheme + "://127.0.0.1:0"};
  auto b = Core::Create(Config(0x0b), lb);
  if (!b) {
    std::fprintf(stderr, "bench_ygg: %s\n", b.error().text().c_str());
    return false;
  }
  CoreOptions la;
  la.peers = {PeerOption{scheme + "://127.0.0.1:" + std::to_string((*b)->ListenPorts().at(0)), ""}};
  auto a = Core::Create(Config(0x0a), la);
  if (!a) {
    std::fprintf(stderr, "bench_ygg: %s\n", a.error().text().c_str());
    return false;
  }
  (*a)->Pipe()->SetMTU(65535);
  (*b)->Pipe()->SetMTU(65535);
  for (int i = 0; i < 100; ++i) {
    auto peers = (*a)->Peers();
    if (!peers.empty() && peers[0].up) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Receiver rx;
  rx.Start((*b)->Pipe());
  for (size_t size : {size_t{1280}, size_t{64}}) {
    Figures f = Run(**a, **b, rx, size, seconds, window);
    std::printf("%-6s %-6zu %12.0f %12.1f %12.2f %14.2f %12.2f %13.4f\n", scheme.c_str(), size, f.packets, f.mbit,
                f.cpu, f.packets > 0 ? f.cpu * 1e6 / f.packets : 0.0,
                f.packets > 0 ? f.cpu * 1e9 / (f.packets * static_cast<double>(size)) : 0.0, f.allocs);
    std::fflush(stdout);
  }
  (*a)->Stop();
  (*b)->Stop();
  rx.thread.join();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 5;
  uint64_t window = 4096;
  std::string ygg_go = getenv("QUORVAL_YGG_GO") ? getenv("QUORVAL_YGG_GO") : "";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--seconds") seconds = std::stod(argv[i + 1]);
    if (std::string(argv[i]) == "--window") window = std::stoull(argv[i + 1]);
    if (std::string(argv[i]) == "--ygg-go") ygg_go = argv[i + 1];
  }
  std::printf("bench_ygg: two nodes, one link on loopback, %.0f s per size, window %llu packets\n", seconds,
              static_cast<unsigned long long>(window));
  std::printf("%-6s %-6s %12s %12s %12s %14s %12s %13s\n", "link", "size", "packets/s", "Mbit/s", "CPU (cores)",
              "CPU us/packet", "CPU ns/byte", "allocs/packet");
  for (const char* scheme : {"tcp", "quic"}) {
    if (!RunLoopback(scheme, seconds, window)) return 1;
  }
  RunPairs(seconds, ygg_go);
  return 0;
}
