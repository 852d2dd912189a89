// SPDX-License-Identifier: GPL-3.0-or-later
// Time sources of the routing core: a monotonic clock in nanoseconds for
// timers, and Unix seconds for the sequence numbers peers compare.
#pragma once

#include <chrono>
#include <cstdint>

namespace quorval::ygg::network {

using Clock = std::chrono::steady_clock;

inline int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

inline uint64_t UnixSeconds() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

}  // namespace quorval::ygg::network
