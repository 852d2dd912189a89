// SPDX-License-Identifier: GPL-3.0-or-later
// The five timers of a peer, what arms each and what it does when it fires:
//
// | timer                 | armed by                                   | after                    | fires: |
// |-----------------------|--------------------------------------------|--------------------------|--------|
// | retransmit handshake  | an initiation sent                         | rekey timeout + jitter   | send the initiation again; past the attempt limit, drop staged packets and stop |
// | send keepalive        | data received with no keepalive pending    | keepalive timeout        | send a keepalive (again, if more data came meanwhile) |
// | new handshake         | data sent with no handshake timer pending  | keepalive + rekey timeout + jitter | start a fresh handshake: the peer went quiet |
// | zero key material     | a session derived; giving up on handshakes | 3 x reject-after-time    | wipe every key pair |
// | persistent keepalive  | any authenticated packet sent or received  | the configured interval  | send a keepalive |
//
// Cancelled: send keepalive by any authenticated packet sent; new handshake by
// any authenticated packet received; retransmit by a completed handshake.
#include "lib/wireguard/timers.h"

#include "lib/wireguard/crypto.h"

namespace quorval::wireguard {

PeerTimers::PeerTimers(TimerWake* wake, std::function<int64_t()> jitter)
    : wake_(wake), jitter_(std::move(jitter)) {}

int64_t PeerTimers::Jitter() {
  if (jitter_) return jitter_();
  return static_cast<int64_t>(crypto::RandomUniform(kRekeyTimeoutJitterMaxMs)) * kMillisecond;
}

void PeerTimers::Mod(Kind k, int64_t when) {
  if (!Active()) return;
  deadline_[k].store(when, std::memory_order_relaxed);
  if (wake_ != nullptr && when < wake_->PlannedWake()) wake_->Wake();
}

void PeerTimers::Start() {
  handshake_attempts = 0;
  sent_last_minute_handshake = false;
  need_another_keepalive = false;
  active_ = true;
}

void PeerTimers::Stop() {
  active_ = false;
  for (auto& d : deadline_) d.store(0);
}

void PeerTimers::DataSent(int64_t now) {
  if (Active() && !Pending(kNewHandshake))
    Mod(kNewHandshake, now + kKeepaliveTimeout + kRekeyTimeout + Jitter());
}

void PeerTimers::DataReceived(int64_t now) {
  if (!Active()) return;
  if (!Pending(kSendKeepalive)) {
    Mod(kSendKeepalive, now + kKeepaliveTimeout);
  } else if (!need_another_keepalive.load(std::memory_order_relaxed)) {
    need_another_keepalive = true;
  }
}

void PeerTimers::AnyAuthenticatedPacketSent() {
  if (Active()) Del(kSendKeepalive);
}

void PeerTimers::AnyAuthenticatedPacketReceived() {
  if (Active()) Del(kNewHandshake);
}

void PeerTimers::HandshakeInitiated(int64_t now) {
  Mod(kRetransmitHandshake, now + kRekeyTimeout + Jitter());
}

void PeerTimers::HandshakeComplete() {
  if (Active()) Del(kRetransmitHandshake);
  handshake_attempts = 0;
  sent_last_minute_handshake = false;
}

void PeerTimers::SessionDerived(int64_t now) { Mod(kZeroKeyMaterial, now + 3 * kRejectAfterTime); }

void PeerTimers::AnyAuthenticatedPacketTraversal(int64_t now, uint32_t persistent_keepalive_s) {
  if (persistent_keepalive_s == 0 || !Active()) return;
  int64_t when = now + int64_t{persistent_keepalive_s} * kSecond;
  // Moving a far deadline by less than a millisecond changes nothing that matters;
  // skipping the store keeps the cache line quiet on the data path.
  int64_t current = deadline_[kPersistentKeepalive].load(std::memory_order_relaxed);
  if (current != 0 && when >= current && when - current < kMillisecond) return;
  Mod(kPersistentKeepalive, when);
}

int64_t PeerTimers::NextDeadline() const {
  int64_t next = 0;
  for (const auto& d : deadline_) {
    int64_t v = d.load(std::memory_order_relaxed);
    if (v != 0 && (next == 0 || v < next)) next = v;
  }
  return next;
}

// Claims a due timer: true when it was due and is now cleared.
static bool Take(std::atomic<int64_t>& d, int64_t now) {
  int64_t v = d.load();
  while (v != 0 && v <= now) {
    if (d.compare_exchange_weak(v, 0)) return true;
  }
  return false;
}

PeerTimers::Actions PeerTimers::Poll(int64_t now, uint32_t persistent_keepalive_s) {
  Actions a;
  if (!Active()) return a;
  if (Take(deadline_[kRetransmitHandshake], now)) {
    if (handshake_attempts.load() > kMaxTimerHandshakes) {
      // Too long without an answer: drop what waits and stop trying until
      // something new needs sending; wipe the residue later.
      Del(kSendKeepalive);
      a.flush_staged = true;
      if (!Pending(kZeroKeyMaterial)) Mod(kZeroKeyMaterial, now + 3 * kRejectAfterTime);
    } else {
      a.attempt = ++handshake_attempts;
      a.send_initiation_retry = true;
    }
  }
  if (Take(deadline_[kSendKeepalive], now)) {
    a.send_keepalive = true;
    if (need_another_keepalive.exchange(false)) a.rearm_keepalive = true;
  }
  if (Take(deadline_[kNewHandshake], now)) a.send_initiation_new = true;
  if (Take(deadline_[kZeroKeyMaterial], now)) a.zero_keys = true;
  if (Take(deadline_[kPersistentKeepalive], now) && persistent_keepalive_s > 0) a.send_keepalive = true;
  return a;
}

}  // namespace quorval::wireguard
