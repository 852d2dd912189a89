// SPDX-License-Identifier: GPL-3.0-or-later
// The Internet checksum (RFC 1071) as IP, TCP and UDP headers carry it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quorval {

// Adds the bytes to an unfolded one's-complement sum, as 16-bit words in memory
// order, eight bytes at a time. Sums of pieces add up when every piece but the
// last has an even length; an odd last byte counts as a word padded with zero.
uint64_t ChecksumAdd(uint64_t sum, std::span<const uint8_t> bytes);

// Folds a sum to 16 bits, as the number to store big-endian in a header. A valid
// header's sum, its own checksum field included, folds to 0xffff.
uint16_t ChecksumFold(uint64_t sum);

// The unfolded sum of the IPv4 pseudo-header of a transport segment of `length` bytes.
uint64_t PseudoHeaderSum4(const uint8_t* src, const uint8_t* dst, uint8_t protocol, size_t length);
// The same for IPv6 (the 40-byte pseudo-header of RFC 8200).
uint64_t PseudoHeaderSum6(const uint8_t* src, const uint8_t* dst, uint8_t next_header, size_t length);

// Big-endian 16-bit access to header fields.
inline uint16_t Load16Be(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline void Store16Be(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

}  // namespace quorval
