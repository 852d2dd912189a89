// SPDX-License-Identifier: GPL-3.0-or-later
// bench_ygg_box: the overlay session's AEAD (XSalsa20-Poly1305 with a counter nonce,
// the session's subkey made once, OpenSSL's Poly1305 for long messages) against
// libsodium's crypto_box at tunnel packet sizes, sealing and opening. Checks first
// that both give the same bytes.
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "lib/base/sodium.h"
#include "lib/ygg/network/crypto.h"

namespace {

using namespace quorval::ygg::network;

template <class Fn>
double MegabytesPerSecond(size_t len, Fn&& op) {
  const auto budget = std::chrono::milliseconds(700);
  size_t rounds = 0;
  const auto start = std::chrono::steady_clock::now();
  auto now = start;
  while (now - start < budget) {
    for (int i = 0; i < 256; ++i) op(rounds++);
    now = std::chrono::steady_clock::now();
  }
  return static_cast<double>(len) * static_cast<double>(rounds) / std::chrono::duration<double>(now - start).count() /
         1e6;
}

void CounterNonce(uint64_t counter, uint8_t nonce[crypto_box_NONCEBYTES]) {
  std::fill(nonce, nonce + crypto_box_NONCEBYTES, 0);
  for (int i = 0; i < 8; ++i) nonce[23 - i] = static_cast<uint8_t>(counter >> (8 * i));
}

}  // namespace

int main() {
  if (!quorval::SodiumReady()) {
    std::fprintf(stderr, "libsodium unavailable\n");
    return 1;
  }
  InitCrypto();
  BoxKeyPair a = BoxKeyPair::Generate(), b = BoxKeyPair::Generate();
  BoxShared ours;
  uint8_t key[crypto_box_BEFORENMBYTES];
  if (!BoxSharedKey(ours, b.pub, a.priv) || crypto_box_beforenm(key, b.pub.data(), a.priv.data()) != 0) {
    std::fprintf(stderr, "no shared key\n");
    return 1;
  }
  std::printf("bench_ygg_box: overlay session AEAD, MB/s (best of 3)\n");
  std::printf("%8s %14s %14s %8s %14s %14s %8s\n", "bytes", "box seal", "ours seal", "ratio", "box open",
              "ours open", "ratio");
  uint8_t nonce[crypto_box_NONCEBYTES];
  // 1,312: the session message of a full packet through a 1,200-byte tunnel.
  for (size_t len : {64, 512, 1216, 1312, 1420, 4000}) {
    std::vector<uint8_t> m(len), want(len + kBoxOverhead), got(len + kBoxOverhead), plain(len);
    randombytes_buf(m.data(), len);
    CounterNonce(7, nonce);
    crypto_box_detached_afternm(want.data() + kBoxOverhead, want.data(), m.data(), len, nonce, key);
    BoxSeal(got.data(), m.data(), len, 7, ours);
    if (got != want || !BoxOpen(plain.data(), want.data(), want.size(), 7, ours) || plain != m) {
      std::printf("%8zu: the session's box differs from NaCl's\n", len);
      return 1;
    }
    double box_seal = 0, our_seal = 0, box_open = 0, our_open = 0;
    for (int r = 0; r < 3; ++r) {
      box_seal = std::max(box_seal, MegabytesPerSecond(len, [&](size_t i) {
                            CounterNonce(i, nonce);
                            crypto_box_detached_afternm(got.data() + kBoxOverhead, got.data(), m.data(), len, nonce,
                                                        key);
                          }));
      our_seal = std::max(our_seal, MegabytesPerSecond(len, [&](size_t i) { BoxSeal(got.data(), m.data(), len, i, ours); }));
      CounterNonce(7, nonce);
      box_open = std::max(box_open, MegabytesPerSecond(len, [&](size_t) {
                            if (crypto_box_open_detached_afternm(plain.data(), want.data() + kBoxOverhead,
                                                                 want.data(), len, nonce, key) != 0) {
                              std::abort();
                            }
                          }));
      our_open = std::max(our_open, MegabytesPerSecond(len, [&](size_t) {
                            if (!BoxOpen(plain.data(), want.data(), want.size(), 7, ours)) std::abort();
                          }));
    }
    std::printf("%8zu %14.0f %14.0f %7.2fx %14.0f %14.0f %7.2fx\n", len, box_seal, our_seal, our_seal / box_seal,
                box_open, our_open, our_open / box_open);
  }
  std::printf("(same bytes checked at every size; a ratio is ours over libsodium's box)\n");
  return 0;
}
