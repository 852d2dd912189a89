// SPDX-License-Identifier: GPL-3.0-or-later
// The statistics the session reads out of the WireGuard device's UAPI get text.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace quorval::engine {

// Key → value for last_handshake_time_sec, rx_bytes and tx_bytes; a missing key reads as 0.
using StatsMap = std::map<std::string, int64_t, std::less<>>;

inline constexpr std::string_view kLastHandshake = "last_handshake_time_sec";
inline constexpr std::string_view kRxBytes = "rx_bytes";
inline constexpr std::string_view kTxBytes = "tx_bytes";

// Picks the three keys out of "key=value\n" lines. A value that is not a decimal
// integer reads as 0, one out of range as the nearest 64-bit limit; a key met
// again overwrites the earlier value. Lines without "=" are skipped.
StatsMap ParseStats(std::string_view uapi);

// Signed 64-bit decimal with an optional sign: 0 when it does not parse, clamped
// to the 64-bit limits when out of range.
int64_t ParseInt64Clamped(std::string_view text);

// stats[key], or 0 when absent.
int64_t StatOf(const StatsMap& stats, std::string_view key);

}  // namespace quorval::engine
