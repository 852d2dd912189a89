// SPDX-License-Identifier: GPL-3.0-or-later
// Time sources of the routing core: a monotonic clock in nanoseconds for
// timers, and Unix seconds for the sequence numbers peers compare.
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>

namespace quorval::ygg::network {

using Clock = std::chrono::steady_clock;

inline int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The same clock at the kernel's tick (a few ms), for what is stamped per packet
// and compared against timers of 50 ms and more: it costs a fraction of NowNs,
// and lags it by at most one tick.
inline int64_t CoarseNowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

inline uint64_t UnixSeconds() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

}  // namespace quorval::ygg::network
