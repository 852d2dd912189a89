// SPDX-License-Identifier: GPL-3.0-or-later
// bench_ygg_connect: node start → first answered packet, with a local peer.
// A server node listens on loopback and echoes every packet back; a client node
// starts with that peer and at once sends one packet to the server's address,
// the way a tunnel's first handshake does, repeating it every 5 s like a
// WireGuard initiation that got no answer. Prints, per run and as medians: link
// up, first echo, and which attempt got through.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "lib/ygg/core.h"

namespace {

using namespace quorval::ygg;
using Clock = std::chrono::steady_clock;

CoreConfig ConfigFromSeed(uint8_t byte) {
  std::array<uint8_t, 32> seed;
  seed.fill(byte);
  CoreConfig cfg;
  cfg.private_key = ExpandSeed(seed);
  (void)cfg.GenerateSelfSignedCertificate();
  return cfg;
}

std::vector<uint8_t> Packet(const Address& src, const Address& dst) {
  std::vector<uint8_t> p(40 + 148, 0x11);  // the size of a WireGuard initiation
  p[0] = 0x60;
  p[1] = p[2] = p[3] = 0;
  p[4] = 0;
  p[5] = 148;
  p[6] = 59;
  p[7] = 64;
  std::copy(src.begin(), src.end(), p.begin() + 8);
  std::copy(dst.begin(), dst.end(), p.begin() + 24);
  return p;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Run {
  double link_ms = -1, echo_ms = -1;
  int attempt = 0;
};

Run OneRun(const CoreConfig& server_cfg, const CoreConfig& client_cfg, int index) {
  CoreOptions so;
  so.listen = {"tcp://127.0.0.1:0"};
  auto server = Core::Create(server_cfg, so);
  if (!server) {
    std::fprintf(stderr, "server: %s\n", server.error().text().c_str());
    std::exit(1);
  }
  auto spipe = (*server)->Pipe();
  std::thread echo([spipe] {
    std::vector<uint8_t> buf(70000);
    for (;;) {
      auto n = spipe->Read(buf);
      if (!n) return;
      std::vector<uint8_t> p(buf.begin(), buf.begin() + *n);
      std::swap_ranges(p.begin() + 8, p.begin() + 24, p.begin() + 24);
      (void)spipe->Write(p);
    }
  });
  const uint16_t port = (*server)->ListenPorts().at(0);
  // Fresh server key state per run is not needed: the client is new each time.
  (void)index;

  CoreOptions co;
  co.peers = {{"tcp://127.0.0.1:" + std::to_string(port), ""}};
  Run r;
  const auto t0 = Clock::now();
  auto client = Core::Create(client_cfg, co);
  if (!client) {
    std::fprintf(stderr, "client: %s\n", client.error().text().c_str());
    std::exit(1);
  }
  auto cpipe = (*client)->Pipe();
  std::atomic<bool> got{false};
  std::atomic<int64_t> got_at{0};
  std::thread reader([&] {
    std::vector<uint8_t> buf(70000);
    auto n = cpipe->Read(buf);
    if (!n) return;
    got_at = (Clock::now() - t0).count();
    got = true;
  });
  const auto pkt = Packet((*client)->address(), (*server)->address());
  auto next_send = t0;
  while (!got && Clock::now() - t0 < std::chrono::seconds(21)) {
    const auto now = Clock::now();
    if (now >= next_send) {
      ++r.attempt;
      (void)cpipe->Write(pkt);
      next_send += std::chrono::seconds(5);
    }
    if (r.link_ms < 0) {
      for (const auto& p : (*client)->Peers()) {
        if (p.up) r.link_ms = Ms(Clock::now() - t0);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (got) r.echo_ms = Ms(Clock::duration(got_at.load()));
  (*client)->Stop();
  reader.join();
  (*server)->Stop();
  echo.join();
  return r;
}

double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  std::vector<double> link, echo;
  for (int i = 0; i < runs; ++i) {
    // New keys each run, so no state carries over.
    const Run r = OneRun(ConfigFromSeed(static_cast<uint8_t>(2 * i + 1)),
                         ConfigFromSeed(static_cast<uint8_t>(2 * i + 2)), i);
    std::printf("run %d: link up %.1f ms, first echo %.1f ms (attempt %d)\n", i + 1, r.link_ms, r.echo_ms,
                r.attempt);
    link.push_back(r.link_ms);
    if (r.echo_ms >= 0) echo.push_back(r.echo_ms);
  }
  std::printf("median of %d: link up %.1f ms, first echo %.1f ms (%zu of %d answered)\n", runs, Median(link),
              Median(echo), echo.size(), runs);
  return 0;
}
