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

}  // namespace quorval
