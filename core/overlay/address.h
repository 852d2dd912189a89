// SPDX-License-Identifier: GPL-3.0-or-later
// Address texts of the overlay: host:port splitting, numeric IP parsing, TCP port
// lookup without any name resolution, and the Yggdrasil range.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/base/error.h"
#include "core/overlay/socket.h"

namespace quorval::overlay {

// "host:port" or "[v6host]:port" → host (without brackets) and port text.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

// A decimal port, or a TCP service name from the system's services table.
Result<uint16_t> LookupTCPPort(std::string_view port);

struct ParsedIP {
  IPv6Addr ip{};  // IPv4 in its IPv4-mapped form
  bool v4 = false;
  bool zoned = false;  // carried a "%zone" suffix (IPv6 only)
};
// Numeric IPv4 or IPv6 literal (IPv6 without brackets, optionally zoned); nullopt otherwise.
std::optional<ParsedIP> ParseIP(std::string_view text);

// "a.b.c.d:port" or "[v6]:port" with a decimal port of 0-65535.
std::optional<std::pair<ParsedIP, uint16_t>> ParseAddrPort(std::string_view text);

// Inside 200::/7 (first byte 0x02 or 0x03), and not an IPv4 address.
inline bool IsYggdrasil(const IPv6Addr& ip) { return (ip[0] & 0xfe) == 0x02; }

// "[v6]:port", or "a.b.c.d:port" for an IPv4-mapped address.
std::string FormatAddrPort(const IPv6Addr& ip, uint16_t port);

}  // namespace quorval::overlay
