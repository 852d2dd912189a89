// SPDX-License-Identifier: GPL-3.0-or-later
// Hexadecimal text: lower case when written, either case when read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorval {

std::string HexEncode(std::span<const uint8_t> bytes);
// nullopt for an odd length or a character that is not a hexadecimal digit.
std::optional<std::vector<uint8_t>> HexDecode(std::string_view text);
// Decodes exactly out.size() bytes in place (no temporary copy, for keys); on
// any fault out is zeroed and false returned.
bool HexDecodeInto(std::string_view text, std::span<uint8_t> out);

}  // namespace quorval
