// SPDX-License-Identifier: GPL-3.0-or-later
#include "lib/base/aesgcm.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <memory>

#include "lib/base/sodium.h"
#include "lib/base/wipe.h"

namespace quorval {
namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

Error CipherFailure(const char* what) { return Error(std::string("cipher: ") + what + " failed"); }

bool SodiumHasAes() {
  static const bool kAvailable = SodiumReady() && crypto_aead_aes256gcm_is_available() == 1;
  return kAvailable;
}

static_assert(crypto_aead_aes256gcm_KEYBYTES == AesGcm::kKeySize &&
              crypto_aead_aes256gcm_NPUBBYTES == AesGcm::kNonceSize &&
              crypto_aead_aes256gcm_ABYTES == AesGcm::kTagSize);

}  // namespace

Result<AesGcm> AesGcm::New(std::span<const uint8_t> key, Impl impl) {
  if (key.size() != kKeySize) return Fail("cipher: invalid key size");
  AesGcm c;
  std::copy(key.begin(), key.end(), c.key_.begin());
  c.sodium_ = impl == Impl::kBest && SodiumHasAes();
  return c;
}

AesGcm::AesGcm(const AesGcm& o) : key_(o.key_), sodium_(o.sodium_) {}

AesGcm& AesGcm::operator=(const AesGcm& o) {
  key_ = o.key_;
  sodium_ = o.sodium_;
  return *this;
}

AesGcm::~AesGcm() { Wipe(key_); }

Result<std::vector<uint8_t>> AesGcm::Seal(std::span<const uint8_t, kNonceSize> nonce,
                                          std::span<const uint8_t> plain, std::string_view ad) const {
  if (sodium_) {
    std::vector<uint8_t> out(kNonceSize + plain.size() + kTagSize);
    std::copy(nonce.begin(), nonce.end(), out.begin());
    uint8_t* ct = out.data() + kNonceSize;
    if (crypto_aead_aes256gcm_encrypt_detached(ct, ct + plain.size(), nullptr, plain.data(), plain.size(),
                                               reinterpret_cast<const uint8_t*>(ad.data()), ad.size(),
                                               nullptr, nonce.data(), key_.data()) != 0)
      return Fail(CipherFailure("encrypt"));
    return out;
  }
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail(CipherFailure("context allocation"));
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), nonce.data()) != 1)
    return Fail(CipherFailure("init"));
  std::vector<uint8_t> out(kNonceSize + plain.size() + kTagSize);
  std::copy(nonce.begin(), nonce.end(), out.begin());
  int len = 0;
  if (!ad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const uint8_t*>(ad.data()),
                                       static_cast<int>(ad.size())) != 1)
    return Fail(CipherFailure("associated data"));
  uint8_t* ct = out.data() + kNonceSize;
  if (!plain.empty() &&
      EVP_EncryptUpdate(ctx.get(), ct, &len, plain.data(), static_cast<int>(plain.size())) != 1)
    return Fail(CipherFailure("encrypt"));
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), ct + plain.size(), &tail) != 1) return Fail(CipherFailure("encrypt"));
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, ct + plain.size()) != 1)
    return Fail(CipherFailure("tag"));
  return out;
}

Result<std::vector<uint8_t>> AesGcm::Open(std::span<const uint8_t> box, std::string_view ad) const {
  if (box.size() < kOverhead) return Fail("cipher: message authentication failed");
  const uint8_t* nonce = box.data();
  const uint8_t* ct = box.data() + kNonceSize;
  size_t ct_len = box.size() - kOverhead;
  if (sodium_) {
    std::vector<uint8_t> plain(ct_len);
    if (crypto_aead_aes256gcm_decrypt_detached(plain.data(), nullptr, ct, ct_len, ct + ct_len,
                                               reinterpret_cast<const uint8_t*>(ad.data()), ad.size(), nonce,
                                               key_.data()) != 0) {
      Wipe(plain);
      return Fail("cipher: message authentication failed");
    }
    return plain;
  }
  std::array<uint8_t, kTagSize> tag;
  std::copy(ct + ct_len, ct + ct_len + kTagSize, tag.begin());
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail(CipherFailure("context allocation"));
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), nonce) != 1)
    return Fail(CipherFailure("init"));
  int len = 0;
  if (!ad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const uint8_t*>(ad.data()),
                                       static_cast<int>(ad.size())) != 1)
    return Fail(CipherFailure("associated data"));
  std::vector<uint8_t> plain(ct_len);
  if (ct_len > 0 && EVP_DecryptUpdate(ctx.get(), plain.data(), &len, ct, static_cast<int>(ct_len)) != 1)
    return Fail(CipherFailure("decrypt"));
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1)
    return Fail(CipherFailure("tag"));
  int tail = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + ct_len, &tail) != 1) {
    Wipe(plain);
    return Fail("cipher: message authentication failed");
  }
  return plain;
}

}  // namespace quorval
