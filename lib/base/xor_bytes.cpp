// SPDX-License-Identifier: GPL-3.0-or-later
#include "lib/base/xor_bytes.h"

#include <immintrin.h>

#include <cstring>

#include "lib/base/cpu.h"

namespace quorval {
namespace {

// The session's decryption is also its one copy of each packet, so this runs over
// every byte received: 32 bytes a step where the CPU has AVX2.
__attribute__((target("avx2"))) size_t XorAvx2(uint8_t* out, const uint8_t* in, const uint8_t* stream, size_t len) {
  size_t i = 0;
  for (; i + 32 <= len; i += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(stream + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_xor_si256(a, b));
  }
  return i;
}

}  // namespace

void XorBytes(uint8_t* out, const uint8_t* in, const uint8_t* stream, size_t len) {
  size_t i = len >= 64 && CpuHasAvx2() ? XorAvx2(out, in, stream, len) : 0;
  for (; i + 8 <= len; i += 8) {
    uint64_t a, b;
    std::memcpy(&a, in + i, 8);
    std::memcpy(&b, stream + i, 8);
    a ^= b;
    std::memcpy(out + i, &a, 8);
  }
  for (; i < len; ++i) out[i] = static_cast<uint8_t>(in[i] ^ stream[i]);
}

}  // namespace quorval
