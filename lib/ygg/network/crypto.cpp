#include "lib/ygg/network/crypto.h"

#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "lib/base/sodium.h"
#include "lib/base/wipe.h"

namespace quorval::ygg::network {
namespace {

void NonceFor(uint64_t counter, uint8_t out[crypto_box_NONCEBYTES]) {
  std::memset(out, 0, crypto_box_NONCEBYTES);
  for (int i = 0; i < 8; ++i) out[crypto_box_NONCEBYTES - 1 - i] = static_cast<uint8_t>(counter >> (8 * i));
}

}  // namespace

void InitCrypto() {
  if (!SodiumReady()) std::abort();  // no usable randomness: nothing here can work
}

Signature Sign(const PrivateKey& key, std::span<const uint8_t> message) {
  Signature sig;
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), key.data());
  return sig;
}

bool Verify(const PublicKey& key, std::span<const uint8_t> message, const Signature& sig) {
  return crypto_sign_verify_detached(sig.data(), message.data(), message.size(), key.data()) == 0;
}

uint64_t RandomU64() {
  uint64_t v;
  randombytes_buf(&v, sizeof(v));
  return v;
}

bool EdToBoxPub(const PublicKey& ed, BoxPub& out) {
  return crypto_sign_ed25519_pk_to_curve25519(out.data(), ed.data()) == 0;
}

BoxPriv EdToBoxPriv(const PrivateKey& ed) {
  BoxPriv out;
  crypto_sign_ed25519_sk_to_curve25519(out.data(), ed.data());
  return out;
}

BoxKeyPair BoxKeyPair::Generate() {
  BoxKeyPair kp;
  crypto_box_keypair(kp.pub.data(), kp.priv.data());
  return kp;
}

void BoxKeyPair::Wipe() { quorval::Wipe(priv.data(), priv.size()); }

bool BoxSharedKey(BoxShared& out, const BoxPub& pub, const BoxPriv& priv) {
  return crypto_box_beforenm(out.data(), pub.data(), priv.data()) == 0;
}

void BoxSeal(uint8_t* out, const uint8_t* msg, size_t len, uint64_t counter, const BoxShared& key) {
  uint8_t nonce[crypto_box_NONCEBYTES];
  NonceFor(counter, nonce);
  // Detached form: ciphertext in place of the message copy at out + 16, tag at out.
  uint8_t* ct = out + kBoxOverhead;
  if (ct != msg) std::memmove(ct, msg, len);
  crypto_box_detached_afternm(ct, out, ct, len, nonce, key.data());
}

bool BoxOpen(uint8_t* out, const uint8_t* boxed, size_t boxed_len, uint64_t counter, const BoxShared& key) {
  if (boxed_len < kBoxOverhead) return false;
  uint8_t nonce[crypto_box_NONCEBYTES];
  NonceFor(counter, nonce);
  return crypto_box_open_detached_afternm(out, boxed + kBoxOverhead, boxed, boxed_len - kBoxOverhead, nonce,
                                          key.data()) == 0;
}

}  // namespace quorval::ygg::network
