// SPDX-License-Identifier: GPL-3.0-or-later
#include "lib/base/inet_checksum.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace quorval {
namespace {

// RFC 1071 the slow way: big-endian 16-bit words, carries folded as they come.
uint16_t NaiveSum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i < n; i += 2) {
    sum += static_cast<uint32_t>(p[i] << 8) | (i + 1 < n ? p[i + 1] : 0);
    sum = (sum & 0xffff) + (sum >> 16);
  }
  return static_cast<uint16_t>(sum);
}

// Every length around the fast loops' edges (the vector one starts at 256 bytes),
// from every alignment, with bytes that carry a lot (all ones) and random ones.
TEST(InetChecksum, AgreesWithTheSlowSumAtEveryLengthAndAlignment) {
  std::mt19937 rng(7);
  std::vector<uint8_t> random(4200), ones(4200, 0xff);
  for (auto& b : random) b = static_cast<uint8_t>(rng());
  for (const auto* data : {&random, &ones}) {
    for (size_t align = 0; align < 8; ++align) {
      for (size_t n : {0, 1, 2, 3, 7, 8, 31, 32, 33, 63, 64, 65, 95, 96, 97, 255, 256, 257, 319, 320, 321, 383,
                       1200, 1201, 4096}) {
        const uint8_t* p = data->data() + align;
        uint16_t naive = NaiveSum(p, n);
        // 0 and 0xffff are the same number in one's complement.
        uint16_t got = ChecksumFold(ChecksumAdd(0, {p, n}));
        EXPECT_TRUE(got == naive || (got == 0xffff && naive == 0) || (got == 0 && naive == 0xffff))
            << "length " << n << " at " << align << ": " << got << " vs " << naive;
      }
    }
  }
}

// Sums of pieces add up when each piece but the last is of even length.
TEST(InetChecksum, PiecesAddUp) {
  std::vector<uint8_t> data(3000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 37 + 11);
  const uint64_t whole = ChecksumAdd(0, data);
  uint64_t pieces = ChecksumAdd(0, {data.data(), 52});
  pieces = ChecksumAdd(pieces, {data.data() + 52, 1148});
  pieces = ChecksumAdd(pieces, {data.data() + 1200, 1800});
  EXPECT_EQ(ChecksumFold(whole), ChecksumFold(pieces));
}

}  // namespace
}  // namespace quorval
