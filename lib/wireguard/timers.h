// SPDX-License-Identifier: GPL-3.0-or-later
// The per-peer timer state machine (durations in constants.h): events from
// the send and receive paths arm and cancel five timers; Poll turns the ones
// that expired into actions for the device to carry out. No thread and no
// clock of its own, so tests drive it with plain numbers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "lib/wireguard/clock.h"
#include "lib/wireguard/constants.h"

namespace quorval::wireguard {

// Wakes whoever runs the timers when a deadline moves before its planned wake-up.
class TimerWake {
 public:
  virtual ~TimerWake() = default;
  // The time the runner plans to look next (max when it is looking right now).
  virtual int64_t PlannedWake() const = 0;
  virtual void Wake() = 0;
};

class PeerTimers {
 public:
  enum Kind {
    kRetransmitHandshake,
    kSendKeepalive,
    kNewHandshake,
    kZeroKeyMaterial,
    kPersistentKeepalive,
    kCount
  };

  // What the device must do after Poll.
  struct Actions {
    bool send_initiation_retry = false;  // retransmit: keep the attempt count
    bool send_initiation_new = false;    // fresh exchange: reset the attempt count
    bool send_keepalive = false;
    bool rearm_keepalive = false;  // after sending the keepalive, arm it again
    bool flush_staged = false;     // gave up: drop queued packets
    bool zero_keys = false;
    uint32_t attempt = 0;
    bool Any() const {
      return send_initiation_retry || send_initiation_new || send_keepalive || flush_staged || zero_keys;
    }
  };

  // `jitter` gives a random delay in [0, 334 ms) in nanoseconds; empty means a secure random one.
  explicit PeerTimers(TimerWake* wake = nullptr, std::function<int64_t()> jitter = {});

  // Timers run only between Start and Stop (peer running and device up).
  void Start();
  void Stop();
  bool Active() const { return active_.load(std::memory_order_relaxed); }

  // Events, named after the moments in the protocol where they happen.
  void DataSent(int64_t now);
  void DataReceived(int64_t now);
  void AnyAuthenticatedPacketSent();
  void AnyAuthenticatedPacketReceived();
  void HandshakeInitiated(int64_t now);
  void HandshakeComplete();
  void SessionDerived(int64_t now);
  void AnyAuthenticatedPacketTraversal(int64_t now, uint32_t persistent_keepalive_s);

  // Earliest pending deadline, or 0 when nothing is pending.
  int64_t NextDeadline() const;
  bool Pending(Kind k) const { return deadline_[k].load(std::memory_order_relaxed) != 0; }
  int64_t Deadline(Kind k) const { return deadline_[k].load(std::memory_order_relaxed); }
  // Fires every timer due at `now`.
  Actions Poll(int64_t now, uint32_t persistent_keepalive_s);
  // Arms the keepalive timer again (after Poll asked for rearm_keepalive).
  void RearmKeepalive(int64_t now) { Mod(kSendKeepalive, now + kKeepaliveTimeout); }

  std::atomic<uint32_t> handshake_attempts{0};
  std::atomic<bool> sent_last_minute_handshake{false};
  std::atomic<bool> need_another_keepalive{false};

 private:
  void Mod(Kind k, int64_t when);
  void Del(Kind k) {
    if (deadline_[k].load(std::memory_order_relaxed) != 0) deadline_[k].store(0, std::memory_order_relaxed);
  }
  int64_t Jitter();

  TimerWake* wake_;
  std::function<int64_t()> jitter_;
  std::atomic<bool> active_{false};
  std::atomic<int64_t> deadline_[kCount] = {};
};

}  // namespace quorval::wireguard
