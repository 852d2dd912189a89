// SPDX-License-Identifier: GPL-3.0-or-later
// What the CPU running us can do, for loops that have a vector form.
#pragma once

namespace quorval {

// AVX2, asked of the CPU once.
inline bool CpuHasAvx2() {
  static const bool kHave = __builtin_cpu_supports("avx2");
  return kHave;
}

}  // namespace quorval
