// SPDX-License-Identifier: GPL-3.0-or-later
// A configured peer: its handshake, keypairs, endpoint, counters, timers and
// the packets that wait for a session.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/base/thread_annotations.h"
#include "lib/wireguard/cookie.h"
#include "lib/wireguard/endpoint.h"
#include "lib/wireguard/keypair.h"
#include "lib/wireguard/noise.h"
#include "lib/wireguard/timers.h"

namespace quorval::wireguard {

class IndexTable;

class Peer {
 public:
  static constexpr size_t kMaxStaged = 128;

  Peer(const crypto::Key& public_key, TimerWake* wake, std::function<int64_t()> jitter);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  const crypto::Key& public_key() const { return public_key_; }
  // "peer(AbCd…WxYz)": the public key shortened, for logs.
  const char* name() const { return name_.c_str(); }

  // Handshake state.
  std::mutex handshake_mu;
  Handshake handshake GUARDED_BY(handshake_mu);
  CookieGenerator cookies;  // locks itself

  // Keypairs.
  std::shared_ptr<Keypair> Current();
  // Installs a fresh keypair: an initiator's becomes current at once, a responder's waits as next.
  // Returns the indices of keypairs that fell out (to delete from the index table).
  void Install(const std::shared_ptr<Keypair>& kp, std::vector<uint32_t>& dropped);
  // Promotes `kp` from next to current when it is next. True when it was.
  bool ConfirmNext(const Keypair* kp, std::vector<uint32_t>& dropped);
  // Makes the current and next keypairs unusable for sending.
  void ExpireCurrent();
  // Drops every keypair; returns their indices.
  void DropKeypairs(std::vector<uint32_t>& dropped);
  bool HasNext() const { return has_next_.load(std::memory_order_acquire); }

  // Endpoint.
  bool GetEndpoint(Endpoint& out);
  void SetEndpoint(const Endpoint& ep);
  void ClearEndpoint();

  // Packets waiting for a keypair, oldest first; the oldest is dropped when full.
  // Each buffer has room for the transport header before the packet and for padding and tag after it.
  // True when the oldest was dropped to make room.
  bool Stage(const uint8_t* packet, size_t len);
  // Takes the oldest staged packet into `buf` (swapping storage, no copy); false when none.
  bool Unstage(std::vector<uint8_t>& buf);
  // Drops every staged packet; returns how many there were.
  size_t FlushStaged();
  size_t StagedCount() const { return staged_count_.load(std::memory_order_relaxed); }

  std::atomic<uint64_t> rx_bytes{0};
  std::atomic<uint64_t> tx_bytes{0};
  std::atomic<int64_t> last_handshake_wall_ns{0};
  std::atomic<uint32_t> persistent_keepalive{0};
  std::atomic<bool> running{false};
  PeerTimers timers;

 private:
  const crypto::Key public_key_;
  const std::string name_;

  std::mutex keypairs_mu_;
  std::shared_ptr<Keypair> previous_, current_, next_;
  std::atomic<bool> has_next_{false};

  // The endpoint is read for every packet sent and compared for every packet
  // received, but changes rarely: a sequence lock keeps readers lock-free.
  std::mutex endpoint_mu_;  // serialises writers
  std::atomic<uint32_t> endpoint_seq_{0};
  std::atomic<uint64_t> endpoint_ip_hi_{0}, endpoint_ip_lo_{0};
  std::atomic<uint32_t> endpoint_port_{0};  // bit 16: set
  void StoreEndpoint(const Endpoint* ep);

  std::mutex staged_mu_;
  // Allocated on first use: most peers of a large configuration never stage anything.
  std::unique_ptr<std::array<std::vector<uint8_t>, kMaxStaged>> staged_;
  size_t staged_head_ = 0;
  std::atomic<size_t> staged_count_{0};
};

}  // namespace quorval::wireguard
