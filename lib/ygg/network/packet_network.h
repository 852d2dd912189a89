// SPDX-License-Identifier: GPL-3.0-or-later
// The network layer as one object: each link runs on its caller's thread
// (reading and dispatching frames) plus a writer thread; one timer thread
// drives link deadlines, keepalives and the once-a-second maintenance of the
// tree, filters and paths. Above it, payloads travel by public key: Send
// routes one (looking the key up first if needed), and payloads addressed to
// this node go to the layer above through its deliver function.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "lib/ygg/network/peer_connection.h"
#include "lib/ygg/network/router.h"
#include "lib/ygg/types/network.h"

namespace quorval::ygg::network {

// The network layer's frame overhead around a payload with empty paths:
// type, two empty paths, two keys, a 10-byte watermark.
constexpr size_t kNetworkOverhead = 1 + 1 + 1 + 32 + 32 + kMaxUvarintLen;  // 77

struct PacketNetworkConfig {
  PrivateKey private_key{};
  std::function<PublicKey(const PublicKey&)> bloom_transform;
  std::function<void(const PublicKey&)> path_notify;
  size_t max_message_size = 131070;
  // A payload for this node from source; runs on a link's thread.
  std::function<void(const PublicKey& source, std::span<const uint8_t> payload)> deliver;
  // Called once a second on the timer thread, after the layer's own maintenance.
  std::function<void(int64_t now_ns)> maintain;
  // Called on every timer round; returns when it wants to run again (NowNs clock; 0: no wish).
  std::function<int64_t(int64_t now_ns)> on_tick;
};

class PacketNetwork {
 public:
  explicit PacketNetwork(PacketNetworkConfig config);
  ~PacketNetwork();
  PacketNetwork(const PacketNetwork&) = delete;
  PacketNetwork& operator=(const PacketNetwork&) = delete;

  // Runs one link until the stream ends, the peer misbehaves or the layer closes.
  Status HandleConn(const PublicKey& peer, ByteStream& stream, uint8_t priority);
  void Send(const PublicKey& to, Packet payload, Origin origin) {
    router_.SendTraffic(to, std::move(payload), origin);
  }
  void SendLookup(const PublicKey& partial_key) { router_.SendLookup(partial_key); }
  // For our own traffic, before it is sealed: waits a little while a link's send queue
  // is too full to take a payload of this size, so a fast local sender is slowed to the
  // link's pace instead of losing packets there. Bounded, so links that push back on
  // each other cannot hold it up for long.
  void WaitForRoom(size_t payload_bytes);
  // Largest payload Send carries.
  size_t MaxPayload() const { return max_message_ > kNetworkOverhead ? max_message_ - kNetworkOverhead : 0; }
  const PublicKey& self() const { return self_; }
  bool closed() const { return closing_.load(std::memory_order_relaxed); }

  std::vector<PeerInfo> Peers() const { return router_.Peers(); }
  std::vector<PublicKey> TreeKeys() const { return router_.TreeKeys(); }
  // Frames the links' send queues dropped so far.
  uint64_t SendDrops() const { return send_drops_->load(std::memory_order_relaxed); }
  // Ends every link; idempotent.
  void Close();

 private:
  Status ReadLoop(PeerConnection& link);
  Status Dispatch(PeerConnection& link, std::span<const uint8_t> frame);
  void RunTimers();

  const size_t max_message_;
  std::shared_ptr<std::atomic<uint64_t>> send_drops_ = std::make_shared<std::atomic<uint64_t>>(0);
  const PublicKey self_;
  std::function<void(const PublicKey&, std::span<const uint8_t>)> deliver_;
  std::function<void(int64_t)> maintain_;
  std::function<int64_t(int64_t)> on_tick_;
  Router router_;
  std::atomic<uint64_t> link_order_{0};

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<PeerConnection>> links_;
  size_t active_links_ = 0;
  bool closed_ = false;
  bool link_added_ = false;           // a link came up: the timer runs a few early routing rounds
  bool retry_wake_ = false;           // an early lookup retry was scheduled: recompute the timer's wait
  std::atomic<bool> closing_{false};  // closed_, readable without the mutex
  std::thread timers_;
};

}  // namespace quorval::ygg::network
