// SPDX-License-Identifier: GPL-3.0-or-later
// The device's standard endpoint: an IP address and a UDP port.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/ip.h"

namespace quorval::wireguard {

struct Endpoint {
  // IPv6 address bytes; an IPv4 address is held in its IPv4-mapped form (::ffff:a.b.c.d).
  std::array<uint8_t, 16> ip{};
  uint16_t port = 0;

  bool Is4() const { return IsV4Mapped(ip); }
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// "192.0.2.1:51820" or "[2001:db8::1]:51820".
std::string ToString(const Endpoint& ep);
// Parses the same forms (an IPv6 address in brackets); false on anything else, port 0 included.
bool ParseEndpoint(std::string_view text, Endpoint& out);

}  // namespace quorval::wireguard
