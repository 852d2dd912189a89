// The device's standard endpoint: an IP address and a UDP port.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace quorval::wireguard {

struct Endpoint {
  // IPv6 address bytes; an IPv4 address is held in its IPv4-mapped form (::ffff:a.b.c.d).
  std::array<uint8_t, 16> ip{};
  uint16_t port = 0;

  bool Is4() const {
    static constexpr std::array<uint8_t, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    for (int i = 0; i < 12; ++i)
      if (ip[i] != kMapped[i]) return false;
    return true;
  }
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

}  // namespace quorval::wireguard
