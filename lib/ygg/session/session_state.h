// SPDX-License-Identifier: GPL-3.0-or-later
// One encrypted session with a remote key: the remote's current and next
// X25519 keys, our three key pairs (previous, current, upcoming), the four
// shared keys between them, strictly increasing nonces and the ratchet.
// Every method requires mu.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

#include "lib/ygg/network/crypto.h"
#include "lib/ygg/network/packet.h"
#include "lib/ygg/session/handshake.h"
#include "lib/ygg/session/network_layer.h"
#include "lib/ygg/types/keys.h"

namespace quorval::ygg::session {

constexpr int64_t kSessionTimeoutNs = 60'000'000'000;
constexpr int64_t kMinRatchetIntervalNs = 60'000'000'000;
// 1 type byte, three uvarints counted at 9 bytes each, the box tag and the inner key.
constexpr size_t kSessionTrafficOverhead = 1 + 1 + 1 + 1 + kBoxOverhead + 32 + 9 + 9 + 9;  // 79
constexpr size_t kSessionTrafficMin = 1 + 1 + 1 + 1 + kBoxOverhead + 32;                   // 52

class SessionState {
 public:
  SessionState(const PublicKey& remote, const HandshakeContent& first, int64_t now_ns);
  ~SessionState();
  SessionState(const SessionState&) = delete;
  SessionState& operator=(const SessionState&) = delete;

  std::mutex mu;

  // Takes the key pairs of an Init we sent before the session existed.
  void Adopt(const BoxKeyPair& send, const BoxKeyPair& next);
  // An Init (or the Ack that created the session): true when applied (answer with an Ack).
  bool HandleInit(const HandshakeContent& m, int64_t now_ns);
  // An Ack for an existing session.
  void HandleAck(const HandshakeContent& m, int64_t now_ns);
  // What our Init/Ack says now.
  HandshakeContent Content(uint64_t unix_seconds) const;

  // Seals payload as a session Traffic message (with room for the network header).
  // The payload's pieces are copied once, into the sealed packet, which keeps
  // headroom for the frame header in front.
  Packet Encrypt(ByteParts payload, int64_t now_ns);
  Packet Encrypt(std::span<const uint8_t> payload, int64_t now_ns) {
    const std::span<const uint8_t> one[] = {payload};
    return Encrypt(ByteParts(one), now_ns);
  }

  enum class Recv { kDelivered, kDropped, kNeedInit };
  // Opens a session Traffic message; on kDelivered, plaintext holds the application payload.
  Recv Decrypt(std::span<const uint8_t> msg, Packet& plaintext, int64_t now_ns);

  int64_t expires_ns() const { return expires_ns_.load(std::memory_order_relaxed); }

 private:
  void FixShared(uint64_t recv_nonce, uint64_t send_nonce);
  void RotateOwn();
  void Update(const HandshakeContent& m, int64_t now_ns);
  void Touch(int64_t now_ns) { expires_ns_.store(now_ns + kSessionTimeoutNs, std::memory_order_relaxed); }

  const PublicKey remote_;
  uint64_t seq_;  // last accepted Init/Ack seq
  BoxPub current_{}, next_{};
  uint64_t remote_key_seq_ = 0;
  uint64_t local_key_seq_ = 0;
  BoxKeyPair recv_, send_, next_own_;
  BoxShared k_recv_{}, k_send_{}, k_next_send_{}, k_next_recv_{};
  uint64_t recv_nonce_ = 0, send_nonce_ = 0, next_send_nonce_ = 0, next_recv_nonce_ = 0;
  std::optional<int64_t> rotated_ns_;
  std::atomic<int64_t> expires_ns_{0};
};

}  // namespace quorval::ygg::session
