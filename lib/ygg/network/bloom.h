// SPDX-License-Identifier: GPL-3.0-or-later
// The 8192-bit, 8-hash Bloom filter that steers lookups along the tree, with
// the hashing of bits-and-blooms/bloom (MurmurHash3 x64_128 double hashing)
// and ironwood's compressed wire form.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "lib/ygg/types/keys.h"

namespace quorval::ygg::network {

constexpr size_t kBloomWords = 128;
constexpr size_t kBloomBits = kBloomWords * 64;
constexpr size_t kBloomHashes = 8;
constexpr size_t kBloomFlagBytes = kBloomWords / 8;

// MurmurHash3_x64_128 with seed 0: h[0], h[1] as the reference emits them.
// NOLINTNEXTLINE(readability-identifier-naming): the hash's published name
std::array<uint64_t, 2> Murmur3x64_128(std::span<const uint8_t> data);
// The eight bit positions of an item.
std::array<uint32_t, kBloomHashes> BloomLocations(std::span<const uint8_t> item);

class Bloom {
 public:
  void Add(const PublicKey& key);
  bool Test(const PublicKey& key) const;
  void Merge(const Bloom& other);
  bool operator==(const Bloom& other) const = default;
  bool Empty() const;

  const std::array<uint64_t, kBloomWords>& words() const { return words_; }
  std::array<uint64_t, kBloomWords>& words() { return words_; }

  size_t EncodedSize() const;
  void Encode(std::vector<uint8_t>& out) const;
  // Strict: a word flagged both all-0 and all-1, missing words or leftover bytes fail.
  static bool Decode(std::span<const uint8_t> body, Bloom& out);

 private:
  std::array<uint64_t, kBloomWords> words_{};
};

}  // namespace quorval::ygg::network
