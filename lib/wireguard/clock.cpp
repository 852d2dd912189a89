// SPDX-License-Identifier: GPL-3.0-or-later
#include "lib/wireguard/clock.h"

#include <time.h>

#include <chrono>

namespace quorval::wireguard {
namespace {

class System final : public Clock {
 public:
  int64_t Now() override {
    // The coarse clock (a few ms of resolution, far finer than any protocol
    // timer) costs a fraction of the precise one, and it is read per packet.
    // Offset so that zero never means "now" to callers that use 0 as "never".
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return int64_t{ts.tv_sec} * kSecond + ts.tv_nsec + kSecond;
  }
  int64_t WallNow() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, int64_t deadline) override {
    int64_t wait = deadline - Now();
    if (wait <= 0) return;
    cv.wait_for(lk, std::chrono::nanoseconds(wait));
  }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static const std::shared_ptr<Clock> kClock = std::make_shared<System>();
  return kClock;
}

void ManualClock::WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, int64_t deadline) {
  if (deadline <= Now()) return;
  cv.wait_for(lk, std::chrono::milliseconds(1));
}

}  // namespace quorval::wireguard
