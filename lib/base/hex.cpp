// SPDX-License-Identifier: GPL-3.0-or-later
#include "lib/base/hex.h"

#include "lib/base/wipe.h"

namespace quorval {
namespace {

int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string HexEncode(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return out;
}

std::optional<std::vector<uint8_t>> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = Nibble(text[2 * i]), lo = Nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

bool HexDecodeInto(std::string_view text, std::span<uint8_t> out) {
  if (text.size() == out.size() * 2) {
    size_t i = 0;
    for (; i < out.size(); ++i) {
      int hi = Nibble(text[2 * i]), lo = Nibble(text[2 * i + 1]);
      if (hi < 0 || lo < 0) break;
      out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    if (i == out.size()) return true;
  }
  Wipe(out.data(), out.size());
  return false;
}

}  // namespace quorval
