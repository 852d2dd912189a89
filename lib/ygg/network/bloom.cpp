// SPDX-License-Identifier: GPL-3.0-or-later
#include "lib/ygg/network/bloom.h"

#include <cstring>

namespace quorval::ygg::network {
namespace {

constexpr uint64_t kC1 = 0x87c37b91114253d5ULL;
constexpr uint64_t kC2 = 0x4cf5ad432745937fULL;

inline uint64_t Rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

inline uint64_t Fmix(uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdULL;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ULL;
  k ^= k >> 33;
  return k;
}

inline uint64_t LoadLE64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

std::array<uint64_t, 2> Murmur3x64_128(std::span<const uint8_t> data) {
  const uint8_t* p = data.data();
  const size_t len = data.size();
  const size_t nblocks = len / 16;
  uint64_t h1 = 0, h2 = 0;
  for (size_t i = 0; i < nblocks; ++i) {
    uint64_t k1 = LoadLE64(p + 16 * i);
    uint64_t k2 = LoadLE64(p + 16 * i + 8);
    k1 *= kC1;
    k1 = Rotl(k1, 31);
    k1 *= kC2;
    h1 ^= k1;
    h1 = Rotl(h1, 27);
    h1 += h2;
    h1 = h1 * 5 + 0x52dce729;
    k2 *= kC2;
    k2 = Rotl(k2, 33);
    k2 *= kC1;
    h2 ^= k2;
    h2 = Rotl(h2, 31);
    h2 += h1;
    h2 = h2 * 5 + 0x38495ab5;
  }
  const uint8_t* tail = p + nblocks * 16;
  uint64_t k1 = 0, k2 = 0;
  switch (len & 15) {
    case 15:
      k2 ^= uint64_t{tail[14]} << 48;
      [[fallthrough]];
    case 14:
      k2 ^= uint64_t{tail[13]} << 40;
      [[fallthrough]];
    case 13:
      k2 ^= uint64_t{tail[12]} << 32;
      [[fallthrough]];
    case 12:
      k2 ^= uint64_t{tail[11]} << 24;
      [[fallthrough]];
    case 11:
      k2 ^= uint64_t{tail[10]} << 16;
      [[fallthrough]];
    case 10:
      k2 ^= uint64_t{tail[9]} << 8;
      [[fallthrough]];
    case 9:
      k2 ^= uint64_t{tail[8]};
      k2 *= kC2;
      k2 = Rotl(k2, 33);
      k2 *= kC1;
      h2 ^= k2;
      [[fallthrough]];
    case 8:
      k1 ^= uint64_t{tail[7]} << 56;
      [[fallthrough]];
    case 7:
      k1 ^= uint64_t{tail[6]} << 48;
      [[fallthrough]];
    case 6:
      k1 ^= uint64_t{tail[5]} << 40;
      [[fallthrough]];
    case 5:
      k1 ^= uint64_t{tail[4]} << 32;
      [[fallthrough]];
    case 4:
      k1 ^= uint64_t{tail[3]} << 24;
      [[fallthrough]];
    case 3:
      k1 ^= uint64_t{tail[2]} << 16;
      [[fallthrough]];
    case 2:
      k1 ^= uint64_t{tail[1]} << 8;
      [[fallthrough]];
    case 1:
      k1 ^= uint64_t{tail[0]};
      k1 *= kC1;
      k1 = Rotl(k1, 31);
      k1 *= kC2;
      h1 ^= k1;
      break;
    default:
      break;
  }
  h1 ^= len;
  h2 ^= len;
  h1 += h2;
  h2 += h1;
  h1 = Fmix(h1);
  h2 = Fmix(h2);
  h1 += h2;
  h2 += h1;
  return {h1, h2};
}

std::array<uint32_t, kBloomHashes> BloomLocations(std::span<const uint8_t> item) {
  // h0,h1 hash the item; h2,h3 hash the item followed by one 0x01 byte.
  uint8_t buf[64];
  std::vector<uint8_t> big;
  uint8_t* ext = buf;
  if (item.size() + 1 > sizeof(buf)) {
    big.resize(item.size() + 1);
    ext = big.data();
  }
  std::memcpy(ext, item.data(), item.size());
  ext[item.size()] = 1;
  auto a = Murmur3x64_128(item);
  auto b = Murmur3x64_128({ext, item.size() + 1});
  const uint64_t h[4] = {a[0], a[1], b[0], b[1]};
  std::array<uint32_t, kBloomHashes> out;
  for (uint64_t i = 0; i < kBloomHashes; ++i) {
    uint64_t loc = h[i % 2] + i * h[2 + ((i + (i % 2)) % 4) / 2];
    out[i] = static_cast<uint32_t>(loc % kBloomBits);
  }
  return out;
}

void Bloom::Add(const PublicKey& key) {
  for (uint32_t b : BloomLocations(key)) words_[b / 64] |= uint64_t{1} << (b % 64);
}

bool Bloom::Test(const PublicKey& key) const {
  for (uint32_t b : BloomLocations(key)) {
    if (!(words_[b / 64] & (uint64_t{1} << (b % 64)))) return false;
  }
  return true;
}

void Bloom::Merge(const Bloom& other) {
  for (size_t i = 0; i < kBloomWords; ++i) words_[i] |= other.words_[i];
}

bool Bloom::Empty() const {
  for (uint64_t w : words_) {
    if (w) return false;
  }
  return true;
}

size_t Bloom::EncodedSize() const {
  size_t n = 2 * kBloomFlagBytes;
  for (uint64_t w : words_) {
    if (w != 0 && w != ~uint64_t{0}) n += 8;
  }
  return n;
}

void Bloom::Encode(std::vector<uint8_t>& out) const {
  uint8_t flags0[kBloomFlagBytes] = {}, flags1[kBloomFlagBytes] = {};
  for (size_t i = 0; i < kBloomWords; ++i) {
    if (words_[i] == 0) flags0[i / 8] |= 0x80 >> (i % 8);
    if (words_[i] == ~uint64_t{0}) flags1[i / 8] |= 0x80 >> (i % 8);
  }
  out.insert(out.end(), flags0, flags0 + kBloomFlagBytes);
  out.insert(out.end(), flags1, flags1 + kBloomFlagBytes);
  for (uint64_t w : words_) {
    if (w == 0 || w == ~uint64_t{0}) continue;
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(w >> s));
  }
}

bool Bloom::Decode(std::span<const uint8_t> body, Bloom& out) {
  if (body.size() < 2 * kBloomFlagBytes) return false;
  const uint8_t* flags0 = body.data();
  const uint8_t* flags1 = body.data() + kBloomFlagBytes;
  size_t pos = 2 * kBloomFlagBytes;
  Bloom tmp;
  for (size_t i = 0; i < kBloomWords; ++i) {
    const uint8_t bit = 0x80 >> (i % 8);
    const bool zero = flags0[i / 8] & bit, ones = flags1[i / 8] & bit;
    if (zero && ones) return false;
    if (zero) continue;
    if (ones) {
      tmp.words_[i] = ~uint64_t{0};
      continue;
    }
    if (body.size() - pos < 8) return false;
    uint64_t w = 0;
    for (int k = 0; k < 8; ++k) w = (w << 8) | body[pos + k];
    tmp.words_[i] = w;
    pos += 8;
  }
  if (pos != body.size()) return false;
  out = tmp;
  return true;
}

}  // namespace quorval::ygg::network
