// SPDX-License-Identifier: GPL-3.0-or-later
// Hashing of public keys for the routing tables. Keys are chosen by remote
// nodes, so the hash mixes every byte with a per-process random seed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lib/ygg/types/keys.h"

namespace quorval::ygg::network {

uint64_t KeyHashSeed();

struct KeyHash {
  size_t operator()(const PublicKey& k) const noexcept {
    uint64_t h = KeyHashSeed();
    for (size_t i = 0; i < 32; i += 8) {
      uint64_t w;
      std::memcpy(&w, k.data() + i, 8);
      h = (h ^ w) * 0x9e3779b97f4a7c15ULL;
      h ^= h >> 29;
    }
    return static_cast<size_t>(h);
  }
};

// Key order of the protocol: lexicographic over the 32 bytes.
inline bool KeyLess(const PublicKey& a, const PublicKey& b) {
  return std::memcmp(a.data(), b.data(), a.size()) < 0;
}

}  // namespace quorval::ygg::network
