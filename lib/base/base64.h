// SPDX-License-Identifier: GPL-3.0-or-later
// Base64 (RFC 4648): the standard alphabet with "=" padding (section 4), and
// the URL-safe alphabet without padding (section 5) used inside share links.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorval {

std::string Base64Encode(std::span<const uint8_t> bytes);
// Strict: a multiple of 4 characters, padding only at the end, nothing outside
// the alphabet (no white space). Unused low bits of the last group are ignored.
std::optional<std::vector<uint8_t>> Base64Decode(std::string_view text);

std::string Base64UrlEncode(std::span<const uint8_t> bytes);
// Skips CR and LF anywhere; rejects "=", "+", "/", spaces and every other
// character outside the URL-safe alphabet.
std::optional<std::vector<uint8_t>> Base64UrlDecode(std::string_view text);

}  // namespace quorval
