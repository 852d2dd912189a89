// SPDX-License-Identifier: GPL-3.0-or-later
#include "lib/base/base64.h"

#include <array>

namespace quorval {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using Table = std::array<int8_t, 256>;

constexpr Table MakeTable(const char* alphabet) {
  Table t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr Table kStdTable = MakeTable(kStd);
constexpr Table kUrlTable = MakeTable(kUrl);

std::string Encode(std::span<const uint8_t> in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  size_t rest = in.size() - i;
  if (rest == 0) return out;
  uint32_t v = uint32_t(in[i]) << 16 | (rest == 2 ? uint32_t(in[i + 1]) << 8 : 0);
  out += alphabet[v >> 18 & 63];
  out += alphabet[v >> 12 & 63];
  if (rest == 2) out += alphabet[v >> 6 & 63];
  if (pad) out.append(rest == 1 ? "==" : "=");
  return out;
}

// Decodes a sequence of 6-bit values (no padding) into bytes.
std::optional<std::vector<uint8_t>> Pack(const std::vector<uint8_t>& sextets) {
  if (sextets.size() % 4 == 1) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(sextets.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t s : sextets) {
    acc = acc << 6 | s;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  return out;
}

}  // namespace

std::string Base64Encode(std::span<const uint8_t> bytes) { return Encode(bytes, kStd, true); }

std::string Base64UrlEncode(std::span<const uint8_t> bytes) { return Encode(bytes, kUrl, false); }

std::optional<std::vector<uint8_t>> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  std::string_view body = text.substr(0, text.size() - pad);
  std::vector<uint8_t> sextets;
  sextets.reserve(body.size());
  for (char c : body) {
    int8_t v = kStdTable[static_cast<uint8_t>(c)];
    if (v < 0) return std::nullopt;
    sextets.push_back(static_cast<uint8_t>(v));
  }
  // "xx==" and "xxx=" are the only padded forms.
  if (pad != 0 && sextets.size() % 4 != 4 - pad) return std::nullopt;
  return Pack(sextets);
}

std::optional<std::vector<uint8_t>> Base64UrlDecode(std::string_view text) {
  std::vector<uint8_t> sextets;
  sextets.reserve(text.size());
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    int8_t v = kUrlTable[static_cast<uint8_t>(c)];
    if (v < 0) return std::nullopt;
    sextets.push_back(static_cast<uint8_t>(v));
  }
  return Pack(sextets);
}

}  // namespace quorval
