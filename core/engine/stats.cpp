// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/engine/stats.h"

#include <charconv>
#include <limits>
#include <system_error>

namespace quorval::engine {

int64_t ParseInt64Clamped(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Digits only; an overflow clamps even when a bad character follows it.
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  const bool overflow = ec == std::errc::result_out_of_range;
  if (!overflow && (ec != std::errc() || end != s.data() + s.size())) return 0;
  constexpr uint64_t kCut = uint64_t{1} << 63;
  if (!neg) {
    if (overflow || n >= kCut) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(n);
  }
  if (overflow || n > kCut) return std::numeric_limits<int64_t>::min();
  return n == kCut ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(n);
}

StatsMap ParseStats(std::string_view text) {
  StatsMap stats;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    if (key == kLastHandshake || key == kRxBytes || key == kTxBytes) {
      stats.insert_or_assign(std::string(key), ParseInt64Clamped(line.substr(eq + 1)));
    }
  }
  return stats;
}

int64_t StatOf(const StatsMap& stats, std::string_view key) {
  auto it = stats.find(key);
  return it == stats.end() ? 0 : it->second;
}

}  // namespace quorval::engine
