// SPDX-License-Identifier: GPL-3.0-or-later
// bench_ygg_box: the overlay session's AEAD (XSalsa20-Poly1305, libsodium's box)
// against the same bytes made from libsodium's XSalsa20 stream and OpenSSL's
// Poly1305, at tunnel packet sizes. Answers whether moving the session's MAC to
// OpenSSL would pay; checks first that both give the same bytes.
#include <openssl/evp.h>
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "lib/base/sodium.h"

namespace {

constexpr size_t kBoxKey = crypto_box_BEFORENMBYTES;
constexpr size_t kNonce = crypto_box_NONCEBYTES;
constexpr size_t kTag = crypto_box_MACBYTES;

// The box as its two parts: a stream over 32 zero bytes and the message (the first
// 32 bytes of key stream are the one-time MAC key), then the MAC over the ciphertext.
class Composed {
 public:
  Composed() : mac_(EVP_MAC_fetch(nullptr, "POLY1305", nullptr)), ctx_(EVP_MAC_CTX_new(mac_)) {}
  ~Composed() {
    EVP_MAC_CTX_free(ctx_);
    EVP_MAC_free(mac_);
  }
  bool Seal(uint8_t* out, const uint8_t* m, size_t len, const uint8_t* nonce, const uint8_t* key) {
    scratch_.assign(32 + len, 0);
    std::memcpy(scratch_.data() + 32, m, len);
    crypto_stream_xsalsa20_xor(scratch_.data(), scratch_.data(), scratch_.size(), nonce, key);
    std::memcpy(out + kTag, scratch_.data() + 32, len);
    size_t tag_len = 0;
    return EVP_MAC_init(ctx_, scratch_.data(), 32, nullptr) == 1 && EVP_MAC_update(ctx_, out + kTag, len) == 1 &&
           EVP_MAC_final(ctx_, out, &tag_len, kTag) == 1 && tag_len == kTag;
  }

 private:
  EVP_MAC* mac_;
  EVP_MAC_CTX* ctx_;
  std::vector<uint8_t> scratch_;
};

template <class Fn>
double MegabytesPerSecond(size_t len, Fn&& seal) {
  const auto budget = std::chrono::milliseconds(700);
  size_t rounds = 0;
  const auto start = std::chrono::steady_clock::now();
  auto now = start;
  while (now - start < budget) {
    for (int i = 0; i < 256; ++i) seal(rounds++);
    now = std::chrono::steady_clock::now();
  }
  return static_cast<double>(len) * static_cast<double>(rounds) / std::chrono::duration<double>(now - start).count() /
         1e6;
}

}  // namespace

int main() {
  if (!quorval::SodiumReady()) {
    std::fprintf(stderr, "libsodium unavailable\n");
    return 1;
  }
  uint8_t key[kBoxKey], nonce[kNonce];
  randombytes_buf(key, sizeof key);
  randombytes_buf(nonce, sizeof nonce);
  Composed composed;
  std::printf("bench_ygg_box: overlay session AEAD, MB/s (best of 3)\n");
  std::printf("%8s %14s %22s %8s\n", "bytes", "libsodium box", "stream + OpenSSL MAC", "ratio");
  for (size_t len : {64, 512, 1216, 1420}) {
    std::vector<uint8_t> m(len), a(len + kTag), b(len + kTag);
    randombytes_buf(m.data(), len);
    crypto_box_easy_afternm(a.data(), m.data(), len, nonce, key);
    if (!composed.Seal(b.data(), m.data(), len, nonce, key) || a != b) {
      std::printf("%8zu: the composed seal differs from the box\n", len);
      return 1;
    }
    double box = 0, mixed = 0;
    for (int r = 0; r < 3; ++r) {
      box = std::max(box, MegabytesPerSecond(len, [&](size_t i) {
                       nonce[0] = static_cast<uint8_t>(i);
                       crypto_box_easy_afternm(a.data(), m.data(), len, nonce, key);
                     }));
      mixed = std::max(mixed, MegabytesPerSecond(len, [&](size_t i) {
                         nonce[0] = static_cast<uint8_t>(i);
                         composed.Seal(b.data(), m.data(), len, nonce, key);
                       }));
    }
    std::printf("%8zu %14.0f %22.0f %7.2fx\n", len, box, mixed, mixed / box);
  }
  std::printf("(same bytes checked at every size; the ratio is the composed seal's speed over the box's)\n");
  return 0;
}
