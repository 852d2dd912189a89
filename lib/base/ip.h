// SPDX-License-Identifier: GPL-3.0-or-later
// IP addresses and prefixes in their text forms: IPv4 dotted decimal without
// leading zeros, IPv6 with "::", an embedded IPv4 tail and an optional zone.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorval {

// The IPv4-mapped form ::ffff:a.b.c.d, in which IPv4 addresses travel in IPv6 fields.
inline constexpr std::array<uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
constexpr bool IsV4Mapped(const std::array<uint8_t, 16>& bytes) {
  for (size_t i = 0; i < kV4MappedPrefix.size(); ++i)
    if (bytes[i] != kV4MappedPrefix[i]) return false;
  return true;
}

struct IpAddr {
  std::array<uint8_t, 16> bytes{};  // an IPv4 address is kept in its IPv4-mapped form
  bool v4 = false;                  // written as IPv4 (dotted decimal)
  std::string zone;                 // "%zone" suffix of an IPv6 address, without the "%"

  static IpAddr FromV4(std::array<uint8_t, 4> a);
  static IpAddr FromV6(const std::array<uint8_t, 16>& a);

  bool Is4() const { return v4; }
  bool Is6() const { return !v4; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  std::array<uint8_t, 4> V4() const { return {bytes[12], bytes[13], bytes[14], bytes[15]}; }

  // These look through the IPv4-mapped form.
  bool IsLoopback() const;
  bool IsUnspecified() const;
  bool IsMulticast() const;
  bool IsPrivate() const;  // RFC 1918 for IPv4, fc00::/7 for IPv6

  // Dotted decimal, or the RFC 5952 form with "%zone".
  std::string ToString() const;

  bool operator==(const IpAddr&) const = default;
};

struct IpPrefix {
  IpAddr addr;
  int bits = 0;

  // Whether a (of the same family, without zone) lies inside the prefix.
  bool Contains(const IpAddr& a) const;
};

// nullopt when the text is not an address.
std::optional<IpAddr> ParseAddr(std::string_view text);
// "address/bits"; zones are not allowed, bits are decimal without leading zeros.
std::optional<IpPrefix> ParsePrefix(std::string_view text);

}  // namespace quorval
