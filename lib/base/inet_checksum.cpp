// SPDX-License-Identifier: GPL-3.0-or-later
#include "lib/base/inet_checksum.h"

#include <immintrin.h>

#include <bit>
#include <cstring>

#include "lib/base/cpu.h"

namespace quorval {
namespace {

inline void AddCarry(uint64_t& sum, uint64_t v) {
  sum += v;
  sum += sum < v;  // end-around carry
}

// The same long-run sum as below with AVX2: 32-bit words widened into 64-bit
// lanes, sixteen lanes side by side. Offloaded TCP makes every payload byte pass
// through here once or twice, so the vector loop pays for itself.
__attribute__((target("avx2"))) size_t SumRunAvx2(const uint8_t* p, size_t n, uint64_t& sum) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i a0 = zero, a1 = zero, a2 = zero, a3 = zero;
  size_t done = 0;
  for (; n - done >= 64; done += 64) {
    const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + done));
    const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + done + 32));
    a0 = _mm256_add_epi64(a0, _mm256_unpacklo_epi32(v0, zero));
    a1 = _mm256_add_epi64(a1, _mm256_unpackhi_epi32(v0, zero));
    a2 = _mm256_add_epi64(a2, _mm256_unpacklo_epi32(v1, zero));
    a3 = _mm256_add_epi64(a3, _mm256_unpackhi_epi32(v1, zero));
  }
  alignas(32) uint64_t lanes[16];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), a0);
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes + 4), a1);
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes + 8), a2);
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes + 12), a3);
  for (uint64_t lane : lanes) AddCarry(sum, lane);
  return done;
}

}  // namespace

uint64_t ChecksumAdd(uint64_t sum, std::span<const uint8_t> bytes) {
  const uint8_t* p = bytes.data();
  size_t n = bytes.size();
  auto add = [&sum](uint64_t v) { AddCarry(sum, v); };
  if (n >= 256 && CpuHasAvx2()) {
    const size_t done = SumRunAvx2(p, n, sum);
    p += done;
    n -= done;
  }
  // Long runs: 32-bit words into four 64-bit sums, which cannot overflow before 2^32
  // words; the four chains run side by side. A 32-bit word is congruent to the sum of
  // its two 16-bit halves modulo 0xffff, so the folded result is the same.
  if (n >= 64) {
    uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (; n >= 32; p += 32, n -= 32) {
      uint32_t w[8];
      std::memcpy(w, p, 32);
      s0 += uint64_t{w[0]} + w[4];
      s1 += uint64_t{w[1]} + w[5];
      s2 += uint64_t{w[2]} + w[6];
      s3 += uint64_t{w[3]} + w[7];
    }
    add(s0);
    add(s1);
    add(s2);
    add(s3);
  }
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    add(v);
  }
  if (n >= 4) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    add(v);
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    add(v);
    p += 2;
    n -= 2;
  }
  if (n == 1) {
    uint16_t v = 0;
    std::memcpy(&v, p, 1);
    add(v);
  }
  return sum;
}

uint16_t ChecksumFold(uint64_t sum) {
  sum = (sum & 0xffffffff) + (sum >> 32);
  sum = (sum & 0xffffffff) + (sum >> 32);
  sum = (sum & 0xffff) + (sum >> 16);
  sum = (sum & 0xffff) + (sum >> 16);
  auto v = static_cast<uint16_t>(sum);
  if constexpr (std::endian::native == std::endian::little) v = static_cast<uint16_t>((v >> 8) | (v << 8));
  return v;
}

uint64_t PseudoHeaderSum4(const uint8_t* src, const uint8_t* dst, uint8_t protocol, size_t length) {
  const uint8_t tail[4] = {0, protocol, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  uint64_t sum = ChecksumAdd(0, {src, 4});
  sum = ChecksumAdd(sum, {dst, 4});
  return ChecksumAdd(sum, tail);
}

uint64_t PseudoHeaderSum6(const uint8_t* src, const uint8_t* dst, uint8_t next_header, size_t length) {
  const uint8_t tail[8] = {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                           static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 0, 0, 0,
                           next_header};
  uint64_t sum = ChecksumAdd(0, {src, 16});
  sum = ChecksumAdd(sum, {dst, 16});
  return ChecksumAdd(sum, tail);
}

}  // namespace quorval
