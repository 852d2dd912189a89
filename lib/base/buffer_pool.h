// SPDX-License-Identifier: GPL-3.0-or-later
// The process's recycled packet buffers: blocks of one size, big enough for a
// 1280-byte-class packet with every header and some bookkeeping in front.
// Packets often cross threads (filled by one, released by another), so each
// thread keeps a small cache and trades with a shared list in batches.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorval::buffers {

inline constexpr size_t kBlockSize = 2304;

// A block of kBlockSize bytes (aligned like operator new's); nullptr when memory runs out.
uint8_t* Take();
// Returns a block from Take, on any thread.
void Give(uint8_t* block);

}  // namespace quorval::buffers
