// SPDX-License-Identifier: GPL-3.0-or-later
// Time as the device sees it: a monotonic clock for timers and ages, a wall
// clock for handshake timestamps and the last-handshake time. Tests inject a
// manual clock to drive the timers without sleeping.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace quorval::wireguard {

inline constexpr int64_t kMillisecond = 1'000'000;
inline constexpr int64_t kSecond = 1'000'000'000;

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic nanoseconds; always positive.
  virtual int64_t Now() = 0;
  // Unix time in nanoseconds.
  virtual int64_t WallNow() = 0;
  // Waits on cv (lk held) until Now() reaches `deadline`, or cv is notified, or
  // the clock thinks it is time to look again. Spurious returns are allowed.
  virtual void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, int64_t deadline) = 0;
};

// The machine's clocks.
std::shared_ptr<Clock> SystemClock();

// A clock that moves only when told to; waiters look again every millisecond of real time.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(int64_t wall_start_ns = 1'700'000'000LL * kSecond) : wall_start_(wall_start_ns) {}
  int64_t Now() override { return now_.load(); }
  int64_t WallNow() override { return wall_start_ + now_.load(); }
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, int64_t deadline) override;
  void Advance(int64_t ns) { now_.fetch_add(ns); }

 private:
  std::atomic<int64_t> now_{kSecond};
  const int64_t wall_start_;
};

}  // namespace quorval::wireguard
