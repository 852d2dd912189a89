#include "lib/wireguard/clock.h"

#include <chrono>

namespace quorval::wireguard {
namespace {

class System final : public Clock {
 public:
  int64_t Now() override {
    // Offset so that zero never means "now" to callers that use 0 as "never".
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
               .count() +
           kSecond;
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
  static const std::shared_ptr<Clock> clock = std::make_shared<System>();
  return clock;
}

void ManualClock::WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, int64_t deadline) {
  if (deadline <= Now()) return;
  cv.wait_for(lk, std::chrono::milliseconds(1));
}

}  // namespace quorval::wireguard
