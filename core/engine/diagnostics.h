// SPDX-License-Identifier: GPL-3.0-or-later
// The session's diagnostics text.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/engine/stats.h"

namespace quorval::engine {

// Compressed IPv6 text form ("200:1234::1").
std::string IPv6Text(const std::array<uint8_t, 16>& ip);

// "Ygg IP: <ip>\nWireGuard handshake=<t>; sent=<tx> received=<rx>\n<stack line>\n<events>".
std::string FormatDiagnostics(std::string_view ip, const StatsMap& stats, std::string_view stack_line,
                              std::string_view events);

}  // namespace quorval::engine
