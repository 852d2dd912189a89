// SPDX-License-Identifier: GPL-3.0-or-later
// Zeroing of buffers that held secrets, in a way the compiler keeps.
#pragma once

#include <sodium.h>

#include <array>
#include <string>
#include <vector>

namespace quorval {

inline void Wipe(void* p, size_t n) { sodium_memzero(p, n); }
inline void Wipe(std::string& s) { sodium_memzero(s.data(), s.size()); }
template <typename T>
void Wipe(std::vector<T>& v) {
  sodium_memzero(v.data(), v.size() * sizeof(T));
}
template <typename T, size_t N>
void Wipe(std::array<T, N>& a) {
  sodium_memzero(a.data(), sizeof a);
}

}  // namespace quorval
