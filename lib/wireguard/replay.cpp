// SPDX-License-Identifier: GPL-3.0-or-later
#include "lib/wireguard/replay.h"

#include <algorithm>
#include <iterator>

namespace quorval::wireguard {

void ReplayFilter::Reset() {
  last_ = 0;
  std::fill(std::begin(ring_), std::end(ring_), 0);
}

bool ReplayFilter::Validate(uint64_t counter, uint64_t limit) {
  if (counter >= limit) return false;
  uint64_t block = counter / kBlockBits;
  if (counter > last_) {
    uint64_t current = last_ / kBlockBits;
    uint64_t diff = std::min<uint64_t>(block - current, kRingBlocks);
    for (uint64_t i = 1; i <= diff; ++i) ring_[(current + i) % kRingBlocks] = 0;
    last_ = counter;
  } else if (last_ - counter > kWindowSize) {
    return false;
  }
  uint64_t bit = uint64_t{1} << (counter % kBlockBits);
  uint64_t& word = ring_[block % kRingBlocks];
  if (word & bit) return false;
  word |= bit;
  return true;
}

}  // namespace quorval::wireguard
