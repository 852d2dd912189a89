// SPDX-License-Identifier: GPL-3.0-or-later
// bench_ygg_hostile: a node carrying a session to its server (a steady
// ping-pong, as a tunnel's keepalives and traffic would) while one directly
// linked peer attacks it. For each attack it prints whether the session kept
// working (pings answered, worst round trip), the CPU the node used and how
// its resident memory grew.
//
//   bench_ygg_hostile [--scale F]   (F scales the attack sizes; default 1)
#include <sodium.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/sodium.h"
#include "lib/ygg/network/crypto.h"
#include "lib/ygg/network/key_hash.h"
#include "lib/ygg/network/messages.h"
#include "lib/ygg/network/pathfinder.h"
#include "lib/ygg/network/traffic_frame.h"
#include "lib/ygg/network/tree.h"
#include "lib/ygg/session/encrypted_network.h"
#include "lib/ygg/session/handshake.h"
#include "lib/ygg/types/network.h"
#include "tests/lib/ygg/testing/signed_chain.h"

namespace {

using namespace quorval;
using namespace quorval::ygg;
using namespace quorval::ygg::session;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

long RssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

PrivateKey NewKey() {
  PrivateKey sk;
  PublicKey pk;
  crypto_sign_keypair(pk.data(), sk.data());
  return sk;
}

class SocketStream : public ByteStream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}
  ~SocketStream() override { ::close(fd_); }
  Result<size_t> Read(std::span<uint8_t> buf) override {
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return Fail(Error("end of stream"));
      if (errno != EINTR) return Fail(Error("read failed"));
    }
  }
  Status Write(std::span<const uint8_t> data) override {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Fail(Error("write failed"));
      data = data.subspan(static_cast<size_t>(n));
    }
    return Ok();
  }
  void Close() override { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
};

std::pair<std::unique_ptr<SocketStream>, std::unique_ptr<SocketStream>> Pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  return {std::make_unique<SocketStream>(fds[0]), std::make_unique<SocketStream>(fds[1])};
}

// The node under attack and its server, linked; the server echoes every payload.
struct Setup {
  Setup() {
    std::vector<PrivateKey> keys = {NewKey(), NewKey()};
    if (!KeyLess(PublicOf(keys[0]), PublicOf(keys[1]))) std::swap(keys[0], keys[1]);
    node_pub = PublicOf(keys[0]);  // the root: its coordinates are empty
    server_pub = PublicOf(keys[1]);
    NetworkConfig cfg;
    cfg.private_key = keys[0];
    node = session::NewNetwork(cfg);
    cfg.private_key = keys[1];
    server = session::NewNetwork(cfg);
    auto [a, b] = Pair();
    link_a = std::move(a);
    link_b = std::move(b);
    threads.emplace_back([this] { (void)node->HandleConn(server_pub, *link_a, 0); });
    threads.emplace_back([this] { (void)server->HandleConn(node_pub, *link_b, 0); });
    threads.emplace_back([this] {
      std::vector<uint8_t> buf(2048);
      PublicKey from;
      while (auto n = server->ReadFrom(buf, from)) (void)server->WriteTo(std::span(buf).first(*n), from);
    });
    threads.emplace_back([this] { Pings(); });
  }
  ~Setup() {
    stop = true;
    node->Close();
    server->Close();
    for (auto& e : attacker_ends) e->Close();
    for (auto& t : threads) t.join();
  }

  // A payload every 20 ms; answers are matched by sequence number.
  void Pings() {
    std::thread reader([this] {
      std::vector<uint8_t> buf(2048);
      PublicKey from;
      while (auto n = node->ReadFrom(buf, from)) {
        if (*n < 8) continue;
        uint64_t seq;
        std::memcpy(&seq, buf.data(), 8);
        std::lock_guard lock(mu);
        auto it = sent.find(seq);
        if (it == sent.end()) continue;
        const double rtt = std::chrono::duration<double, std::milli>(Clock::now() - it->second).count();
        worst_rtt_ms = std::max(worst_rtt_ms, rtt);
        ++answered;
        sent.erase(it);
      }
    });
    std::vector<uint8_t> msg(1200, 0x42);
    for (uint64_t seq = 1; !stop; ++seq) {
      std::memcpy(msg.data(), &seq, 8);
      {
        std::lock_guard lock(mu);
        sent[seq] = Clock::now();
        ++pinged;
      }
      (void)node->WriteTo(msg, server_pub);
      std::this_thread::sleep_for(20ms);
    }
    node->Close();
    reader.join();
  }

  void ResetCounts() {
    std::lock_guard lock(mu);
    sent.clear();
    pinged = answered = 0;
    worst_rtt_ms = 0;
  }

  // A raw peer of the node; what the node sends it is read and dropped.
  SocketStream* Attacker() {
    auto [a, b] = Pair();
    SocketStream* ours = a.get();
    attacker_ends.push_back(std::move(a));
    const PublicKey key = PublicOf(NewKey());
    threads.emplace_back([this, ours, key] { (void)node->HandleConn(key, *ours, 0); });
    SocketStream* theirs = b.get();
    attacker_ends.push_back(std::move(b));
    threads.emplace_back([theirs] {
      std::vector<uint8_t> buf(65536);
      while (theirs->Read(buf)) {
      }
    });
    return theirs;
  }

  PublicKey node_pub{}, server_pub{};
  std::unique_ptr<Network> node, server;
  std::unique_ptr<SocketStream> link_a, link_b;
  std::vector<std::unique_ptr<SocketStream>> attacker_ends;
  std::vector<std::thread> threads;
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::map<uint64_t, Clock::time_point> sent;
  uint64_t pinged = 0, answered = 0;
  double worst_rtt_ms = 0;
};

std::vector<uint8_t> UnknownSenders(const PublicKey& to, size_t count, bool inits) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < count; ++i) {
    const PrivateKey k = NewKey();
    Packet msg;
    if (inits) {
      HandshakeContent c{BoxKeyPair::Generate().pub, BoxKeyPair::Generate().pub, 0, 1};
      msg = EncodeHandshake(kSessionInit, c, k, to, kTrafficHeadroom);
    } else {
      const uint8_t traffic[] = {kSessionTraffic};
      msg = Packet::Copy(traffic, kTrafficHeadroom);
    }
    Packet p = LocalTrafficFrame(std::move(msg), Path{}, Path{}, PublicOf(k), to, kNoWatermark);
    out.insert(out.end(), p.span().begin(), p.span().end());
  }
  return out;
}

std::vector<uint8_t> DeepChain(size_t count) {
  std::vector<PrivateKey> keys(count);
  for (auto& k : keys) k = NewKey();
  return quorval::ygg::testing::SignedChain(keys);
}

// Brings the session up, builds the attack (outside the figures), sends it
// from a fresh peer and watches the session for five seconds.
void Run(const char* name, size_t count, const std::function<std::vector<uint8_t>(const PublicKey&)>& make) {
  Setup s;
  for (int i = 0; i < 500; ++i) {
    std::this_thread::sleep_for(20ms);
    std::lock_guard lock(s.mu);
    if (s.answered >= 5) break;
  }
  const std::vector<uint8_t> attack = make(s.node_pub);
  SocketStream* attacker = s.Attacker();  // after the build: a peer silent for long loses its link
  s.ResetCounts();
  const long rss0 = RssKiB();
  const double cpu0 = CpuSeconds();
  const auto t0 = Clock::now();
  for (size_t off = 0; off < attack.size(); off += 65536) {
    if (!attacker->Write(std::span(attack).subspan(off, std::min<size_t>(65536, attack.size() - off)))) break;
  }
  std::this_thread::sleep_for(5s);  // the node's next maintenance rounds run meanwhile
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = CpuSeconds() - cpu0;
  const long rss = RssKiB();
  std::lock_guard lock(s.mu);
  std::printf(
      "%-32s %6zu  session: %4llu/%-4llu answered, worst rtt %7.1f ms  cpu %5.2f s in %4.1f s  "
      "rss %+7ld KiB  tree keys %zu\n",
      name, count, static_cast<unsigned long long>(s.answered), static_cast<unsigned long long>(s.pinged),
      s.worst_rtt_ms, cpu, secs, rss - rss0, s.node->TreeKeys().size());
}

}  // namespace

int main(int argc, char** argv) {
  double scale = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--scale") == 0 && i + 1 < argc) scale = std::atof(argv[++i]);
  }
  if (!quorval::SodiumReady()) return 1;
  InitCrypto();
  auto n = [&](size_t base) { return std::max<size_t>(1, static_cast<size_t>(base * scale)); };
  std::printf(
      "bench_ygg_hostile: a session pinging every 20 ms (1200 bytes) while one peer attacks the node;\n"
      "cpu and rss cover the whole process (node, server, pinger) from the attack's start\n");
  std::printf("%-32s %6s\n", "attack", "count");
  Run("forged senders (traffic)", n(20000),
      [&](const PublicKey& node) { return UnknownSenders(node, n(20000), false); });
  Run("Inits from self-made keys", n(8192),
      [&](const PublicKey& node) { return UnknownSenders(node, n(8192), true); });
  Run("deep signed chain, one peer", n(kMaxInfos + 100),
      [&](const PublicKey&) { return DeepChain(n(kMaxInfos + 100)); });
  return 0;
}
