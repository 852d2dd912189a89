// SPDX-License-Identifier: GPL-3.0-or-later
// Test helpers: nodes on the one-hop fake network, pipe readers, IPv6 packets.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/base/hex.h"
#include "lib/ygg/core.h"
#include "lib/ygg/core_factory.h"
#include "tests/lib/ygg/fake_network.h"

namespace quorval::ygg::testing {

// Gives node tests fixed keys, a node on a fake network, a threaded packet reader, ready-made IPv6
// packets and peer lookups. Tests usually build a config from a seed byte, create a node, attach a
// reader to its pipe and poll the peer state until a link is up. Polling repeats every 20 ms and
// checks once more after the deadline, so a condition that turns true during the last sleep still
// counts.
inline bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// The same byte gives the same key, so a test can work out a node's key and address before that
// node exists.
inline CoreConfig ConfigFromSeed(uint8_t byte) {
  std::array<uint8_t, 32> seed;
  seed.fill(byte);
  CoreConfig cfg;
  cfg.private_key = ExpandSeed(seed);
  return cfg;
}

// The raw pointer gives tests access to the network inside the node and must not be used after the
// node is destroyed.
struct FakeNode {
  std::unique_ptr<Core> node;
  FakeNetwork* net = nullptr;  // owned by the node
};

inline Result<FakeNode> MakeFakeNode(const CoreConfig& cfg, const CoreOptions& opts) {
  FakeNode out;
  // The factory writes to the local `out` by reference, so it must run before this function
  // returns. It takes the raw pointer before ownership moves on.
  auto node = CreateCore(cfg, opts, [&](NetworkConfig nc) {
    auto n = std::make_unique<FakeNetwork>(std::move(nc));
    out.net = n.get();
    return n;
  });
  if (!node) return std::unexpected(node.error());
  out.node = std::move(*node);
  return out;
}

// Drains a packet pipe on its own thread.
class PipeReader {
 public:
  explicit PipeReader(std::shared_ptr<PacketPipe> pipe) : pipe_(std::move(pipe)) {
    // Started in the constructor body because the mutex, condition variable and queue are declared
    // after the thread and do not exist yet while it is being initialised.
    thread_ = std::thread([this] {
      std::vector<uint8_t> buf(70000);
      for (;;) {
        // Reads without the lock, so a blocked read does not hold up Next or error.
        auto n = pipe_->Read(buf);
        std::lock_guard lock(mu_);
        if (!n) {
          error_ = n.error();
          done_ = true;
          cv_.notify_all();
          return;
        }
        packets_.emplace_back(buf.begin(), buf.begin() + *n);
        cv_.notify_all();
      }
    });
  }
  // The thread leaves its loop only when Read fails, so the pipe is closed before the join. This
  // also ends the pipe for the node that shares it.
  ~PipeReader() {
    pipe_->Close();
    thread_.join();
  }
  // The next packet, or empty after the timeout.
  std::vector<uint8_t> Next(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return !packets_.empty() || done_; });
    // Packets queued before the pipe ended are still handed out; after that, Next returns empty at
    // once instead of waiting.
    if (packets_.empty()) return {};
    auto p = std::move(packets_.front());
    packets_.pop_front();
    return p;
  }
  bool WaitDone(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return done_; });
  }
  std::optional<Error> error() {
    std::lock_guard lock(mu_);
    return error_;
  }

 private:
  std::shared_ptr<PacketPipe> pipe_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> packets_;
  std::optional<Error> error_;
  bool done_ = false;
};

// An IPv6 packet with no next header carrying `payload_len` bytes of a marker.
inline std::vector<uint8_t> Ipv6Packet(const Address& src, const Address& dst, size_t payload_len,
                                       uint8_t marker = 0x5a) {
  std::vector<uint8_t> p(40 + payload_len, marker);
  p[0] = 0x60;
  p[1] = p[2] = p[3] = 0;
  // Big-endian length without the 40-byte header: 1000 becomes 03 e8. Lengths above 65535 do not
  // fit.
  p[4] = static_cast<uint8_t>(payload_len >> 8);
  p[5] = static_cast<uint8_t>(payload_len);
  p[6] = 59;
  p[7] = 64;
  std::copy(src.begin(), src.end(), p.begin() + 8);
  std::copy(dst.begin(), dst.end(), p.begin() + 24);
  return p;
}

inline std::optional<PeerStatus> FindPeer(const Core& node, bool inbound, size_t index = 0) {
  size_t seen = 0;
  for (const auto& p : node.Peers()) {
    // The counter moves only for peers of the wanted direction. With outbound, inbound, outbound
    // and index 1, the third entry is returned.
    if (p.inbound == inbound && seen++ == index) return p;
  }
  return std::nullopt;
}

inline bool PeerUp(const Core& node, bool inbound, size_t index = 0) {
  auto p = FindPeer(node, inbound, index);
  return p && p->up;
}

}  // namespace quorval::ygg::testing
