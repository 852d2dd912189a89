// SPDX-License-Identifier: GPL-3.0-or-later
// The protocol's limits and timer durations in one place (message sizes and
// offsets are in messages.h). Times are nanoseconds of the device clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "lib/wireguard/clock.h"

namespace quorval::wireguard {

// Keys: a session is renewed after this much use or age, and refused after more.
inline constexpr uint64_t kRekeyAfterMessages = uint64_t{1} << 60;
// Leaves room below the counter's end for the replay window (8,128 counters).
inline constexpr uint64_t kRejectAfterMessages = std::numeric_limits<uint64_t>::max() - (uint64_t{1} << 13);
inline constexpr int64_t kRekeyAfterTime = 120 * kSecond;
inline constexpr int64_t kRejectAfterTime = 180 * kSecond;

// Handshakes.
inline constexpr int64_t kRekeyAttemptTime = 90 * kSecond;  // give up after this long without an answer
inline constexpr int64_t kRekeyTimeout = 5 * kSecond;       // retransmit an initiation after this
inline constexpr uint32_t kRekeyTimeoutJitterMaxMs = 334;   // plus a random delay below this
inline constexpr uint32_t kMaxTimerHandshakes = 90 / 5;     // attempt time / rekey timeout
inline constexpr int64_t kHandshakeInitiationRate =
    kSecond / 50;                                               // at most one initiation per 20 ms per peer
inline constexpr int64_t kCookieRefreshTimeNs = 120 * kSecond;  // a cookie secret's life

// Keepalives.
inline constexpr int64_t kKeepaliveTimeout = 10 * kSecond;  // answer data with a keepalive after this

// Load: how long the device stays "under load" (asking for cookies) after the queue was deep.
inline constexpr int64_t kUnderLoadAfterTime = kSecond;

}  // namespace quorval::wireguard
