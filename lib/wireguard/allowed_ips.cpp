// SPDX-License-Identifier: GPL-3.0-or-later
#include "lib/wireguard/allowed_ips.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "lib/base/ip.h"

namespace quorval::wireguard {
namespace trie_detail {

unsigned CommonBits(const uint8_t* a, const uint8_t* b, unsigned max_bits) {
  unsigned bits = 0;
  for (unsigned i = 0; bits < max_bits; ++i) {
    uint8_t x = a[i] ^ b[i];
    if (x != 0) {
      bits += static_cast<unsigned>(__builtin_clz(x)) - 24;
      break;
    }
    bits += 8;
  }
  return bits < max_bits ? bits : max_bits;
}

void Mask(uint8_t* key, unsigned bits, unsigned total_bits) {
  unsigned bytes = total_bits / 8;
  for (unsigned i = 0; i < bytes; ++i) {
    unsigned start = i * 8;
    if (start >= bits) {
      key[i] = 0;
    } else if (bits - start < 8) {
      key[i] &= static_cast<uint8_t>(0xff00 >> (bits - start));
    }
  }
}

}  // namespace trie_detail

bool ParseIp(std::string_view text, std::array<uint8_t, 16>& out, bool& v6) {
  out.fill(0);
  auto addr = ParseAddr(text);
  if (!addr || !addr->zone.empty()) return false;
  v6 = addr->Is6();
  if (v6) {
    out = addr->bytes;
  } else {
    const auto v4 = addr->V4();
    std::copy(v4.begin(), v4.end(), out.begin());
  }
  return true;
}

std::string FormatIp(const uint8_t* addr, bool v6) {
  char buf[INET6_ADDRSTRLEN];
  if (inet_ntop(v6 ? AF_INET6 : AF_INET, addr, buf, sizeof buf) == nullptr) return "invalid IP";
  return buf;
}

std::optional<Prefix> Prefix::Parse(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view bits_text = text.substr(slash + 1);
  if (bits_text.empty() || bits_text.size() > 3) return std::nullopt;
  unsigned bits = 0;
  for (char c : bits_text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  if (bits_text.size() > 1 && bits_text[0] == '0') return std::nullopt;
  std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
  Prefix p;
  if (!ParseIp(text.substr(0, slash), p.addr, p.v6)) return std::nullopt;
  if (bits > (p.v6 ? 128u : 32u)) return std::nullopt;
  p.bits = static_cast<uint8_t>(bits);
  trie_detail::Mask(p.addr.data(), p.bits, p.v6 ? 128 : 32);
  return p;
}

std::string Prefix::ToString() const { return FormatIp(addr.data(), v6) + "/" + std::to_string(bits); }

}  // namespace quorval::wireguard
