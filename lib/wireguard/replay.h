// SPDX-License-Identifier: GPL-3.0-or-later
// Sliding-window replay protection for transport counters: a ring of 64-bit
// blocks, so moving the window forward clears whole words.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorval::wireguard {

class ReplayFilter {
 public:
  static constexpr size_t kBlockBits = 64;
  static constexpr size_t kRingBlocks = 128;
  // How far behind the newest counter a counter may still arrive: 8,128, as
  // other WireGuard implementations keep, since overlay paths reorder and the
  // reject-after-messages limit leaves room for this window.
  static constexpr uint64_t kWindowSize = (kRingBlocks - 1) * kBlockBits;

  void Reset();
  // True (and remembered) when `counter` is below `limit`, inside the window and not seen before.
  bool Validate(uint64_t counter, uint64_t limit);

 private:
  uint64_t last_ = 0;
  uint64_t ring_[kRingBlocks] = {};
};

}  // namespace quorval::wireguard
