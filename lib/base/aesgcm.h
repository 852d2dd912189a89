// SPDX-License-Identifier: GPL-3.0-or-later
// AES-256-GCM boxes: a 12-byte nonce, the ciphertext, a 16-byte tag; the
// associated data is authenticated but not stored.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace quorval {

class AesGcm {
 public:
  static constexpr size_t kKeySize = 32;
  static constexpr size_t kNonceSize = 12;
  static constexpr size_t kTagSize = 16;
  static constexpr size_t kOverhead = kNonceSize + kTagSize;

  // Who does the work. Both give the same boxes; kBest is libsodium's implementation where the
  // processor has AES-NI and carry-less multiplication (it needs no set-up at first use, where
  // OpenSSL builds its algorithm tables), and OpenSSL's elsewhere.
  enum class Impl { kBest, kOpenSSL };

  // The key must be 32 bytes.
  static Result<AesGcm> New(std::span<const uint8_t> key, Impl impl = Impl::kBest);
  AesGcm(const AesGcm&);
  AesGcm& operator=(const AesGcm&);
  ~AesGcm();  // wipes the key

  // nonce || ciphertext || tag, with the given nonce.
  Result<std::vector<uint8_t>> Seal(std::span<const uint8_t, kNonceSize> nonce, std::span<const uint8_t> plain,
                                    std::string_view ad) const;
  // Takes nonce || ciphertext || tag (at least kOverhead bytes) and gives the
  // plaintext, or "cipher: message authentication failed".
  Result<std::vector<uint8_t>> Open(std::span<const uint8_t> box, std::string_view ad) const;

 private:
  AesGcm() = default;
  std::array<uint8_t, kKeySize> key_{};
  bool sodium_ = false;
};

}  // namespace quorval
