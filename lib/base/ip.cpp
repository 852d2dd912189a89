// SPDX-License-Identifier: GPL-3.0-or-later
#include "lib/base/ip.h"

#include <cstdio>

namespace quorval {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four decimal parts 0-255, no leading zeros, nothing else.
std::optional<std::array<uint8_t, 4>> ParseV4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= s.size() || s[pos] != '.') return std::nullopt;
      ++pos;
    }
    size_t start = pos;
    int value = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (pos - start == 3) return std::nullopt;
      value = value * 10 + (s[pos] - '0');
      ++pos;
    }
    size_t len = pos - start;
    if (len == 0 || value > 255 || (len > 1 && s[start] == '0')) return std::nullopt;
    out[part] = static_cast<uint8_t>(value);
  }
  if (pos != s.size()) return std::nullopt;
  return out;
}

std::optional<std::array<uint8_t, 16>> ParseV6(std::string_view s) {
  std::array<uint8_t, 16> out{};
  int filled = 0;     // bytes written
  int ellipsis = -1;  // byte offset where "::" stands
  size_t pos = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    pos = 2;
    if (pos == s.size()) return out;
  }
  while (pos < s.size()) {
    // One group: up to four hex digits, or an IPv4 tail.
    size_t start = pos;
    int value = 0;
    while (pos < s.size() && HexValue(s[pos]) >= 0) {
      value = value << 4 | HexValue(s[pos]);
      ++pos;
      if (pos - start > 4) return std::nullopt;
    }
    if (pos == start) return std::nullopt;
    if (pos < s.size() && s[pos] == '.') {
      if (ellipsis < 0 && filled != 12) return std::nullopt;
      if (filled + 4 > 16) return std::nullopt;
      auto v4 = ParseV4(s.substr(start));
      if (!v4) return std::nullopt;
      for (uint8_t b : *v4) out[filled++] = b;
      pos = s.size();
      break;
    }
    if (filled + 2 > 16) return std::nullopt;
    out[filled++] = static_cast<uint8_t>(value >> 8);
    out[filled++] = static_cast<uint8_t>(value);
    if (pos == s.size()) break;
    if (s[pos] != ':') return std::nullopt;
    ++pos;
    if (pos < s.size() && s[pos] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = filled;
      ++pos;
      if (pos == s.size()) break;
    } else if (pos == s.size()) {
      return std::nullopt;  // a trailing single ":"
    }
  }
  if (filled < 16) {
    if (ellipsis < 0) return std::nullopt;
    int gap = 16 - filled;
    for (int i = filled - 1; i >= ellipsis; --i) out[i + gap] = out[i];
    for (int i = ellipsis; i < ellipsis + gap; ++i) out[i] = 0;
  } else if (ellipsis >= 0) {
    return std::nullopt;  // "::" must stand for at least one group
  }
  return out;
}

bool ParseBits(std::string_view s, int max, int& bits) {
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > max) return false;
  bits = v;
  return true;
}

}  // namespace

IpAddr IpAddr::FromV4(std::array<uint8_t, 4> a) {
  IpAddr ip;
  std::copy(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), ip.bytes.begin());
  std::copy(a.begin(), a.end(), ip.bytes.begin() + 12);
  ip.v4 = true;
  return ip;
}

IpAddr IpAddr::FromV6(const std::array<uint8_t, 16>& a) {
  IpAddr ip;
  ip.bytes = a;
  return ip;
}

bool IpAddr::Is4In6() const { return !v4 && IsV4Mapped(bytes); }

bool IpAddr::IsLoopback() const {
  if (v4 || Is4In6()) return bytes[12] == 127;
  for (int i = 0; i < 15; ++i)
    if (bytes[i] != 0) return false;
  return bytes[15] == 1;
}

bool IpAddr::IsUnspecified() const {
  if (v4) return bytes[12] == 0 && bytes[13] == 0 && bytes[14] == 0 && bytes[15] == 0;
  for (uint8_t b : bytes)
    if (b != 0) return false;
  return true;
}

bool IpAddr::IsMulticast() const {
  if (v4 || Is4In6()) return (bytes[12] & 0xf0) == 0xe0;
  return bytes[0] == 0xff;
}

bool IpAddr::IsPrivate() const {
  if (v4 || Is4In6()) {
    uint8_t a = bytes[12], b = bytes[13];
    return a == 10 || (a == 172 && (b & 0xf0) == 16) || (a == 192 && b == 168);
  }
  return (bytes[0] & 0xfe) == 0xfc;
}

std::string IpAddr::ToString() const {
  char buf[64];
  if (v4) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", bytes[12], bytes[13], bytes[14], bytes[15]);
    return buf;
  }
  std::string out;
  if (Is4In6()) {
    std::snprintf(buf, sizeof buf, "::ffff:%u.%u.%u.%u", bytes[12], bytes[13], bytes[14], bytes[15]);
    out = buf;
  } else {
    uint16_t g[8];
    for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    // The longest run of two or more zero groups becomes "::" (the first one on a tie).
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
      if (g[i] != 0) {
        ++i;
        continue;
      }
      int j = i;
      while (j < 8 && g[j] == 0) ++j;
      if (j - i > best_len) best = i, best_len = j - i;
      i = j;
    }
    for (int i = 0; i < 8; ++i) {
      if (i == best) {
        out += "::";
        i += best_len - 1;
        continue;
      }
      if (!out.empty() && out.back() != ':') out += ':';
      std::snprintf(buf, sizeof buf, "%x", g[i]);
      out += buf;
    }
  }
  if (!zone.empty()) out += "%" + zone;
  return out;
}

bool IpPrefix::Contains(const IpAddr& a) const {
  if (a.v4 != addr.v4 || !a.zone.empty()) return false;
  int total = addr.v4 ? bits + 96 : bits;
  for (int i = 0; i < total; ++i) {
    int mask = 0x80 >> (i % 8);
    if ((a.bytes[i / 8] & mask) != (addr.bytes[i / 8] & mask)) return false;
  }
  return true;
}

std::optional<IpAddr> ParseAddr(std::string_view text) {
  if (text.find(':') == std::string_view::npos) {
    auto v4 = ParseV4(text);
    if (!v4) return std::nullopt;
    return IpAddr::FromV4(*v4);
  }
  std::string_view zone;
  if (size_t pct = text.find('%'); pct != std::string_view::npos) {
    zone = text.substr(pct + 1);
    text = text.substr(0, pct);
    if (zone.empty()) return std::nullopt;
  }
  auto v6 = ParseV6(text);
  if (!v6) return std::nullopt;
  IpAddr ip = IpAddr::FromV6(*v6);
  ip.zone = std::string(zone);
  return ip;
}

std::optional<IpPrefix> ParsePrefix(std::string_view text) {
  size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = ParseAddr(text.substr(0, slash));
  if (!addr || !addr->zone.empty()) return std::nullopt;
  IpPrefix p;
  if (!ParseBits(text.substr(slash + 1), addr->v4 ? 32 : 128, p.bits)) return std::nullopt;
  p.addr = *addr;
  return p;
}

}  // namespace quorval
