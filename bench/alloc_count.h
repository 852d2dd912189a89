// SPDX-License-Identifier: GPL-3.0-or-later
// Heap allocations made so far by the whole program (malloc and new, the C
// libraries included), for benches that show a data path allocates nothing per
// packet. Linking bench_alloc_count into a program wraps its malloc.
#pragma once

namespace quorval::bench {
unsigned long long Allocations();
}  // namespace quorval::bench
