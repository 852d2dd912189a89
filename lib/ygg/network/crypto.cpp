#include "lib/ygg/network/crypto.h"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "lib/base/sodium.h"
#include "lib/base/wipe.h"

namespace quorval::ygg::network {
namespace {

// Our nonces are 16 zero bytes and a big-endian counter. XSalsa20 turns the first
// 16 into a subkey, so with them fixed the subkey belongs to the shared key and is
// made once (BoxSharedKey); per packet only Salsa20 with the counter remains.
void CounterNonce(uint64_t counter, uint8_t out[crypto_stream_salsa20_NONCEBYTES]) {
  for (int i = 0; i < 8; ++i) out[7 - i] = static_cast<uint8_t>(counter >> (8 * i));
}

constexpr size_t kPolyKey = crypto_onetimeauth_poly1305_KEYBYTES;  // 32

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
  uint8_t k[crypto_box_BEFORENMBYTES];
  const bool ok = crypto_box_beforenm(k, pub.data(), priv.data()) == 0;
  static constexpr uint8_t kZeroNoncePrefix[16] = {};
  if (ok) crypto_core_hsalsa20(out.data(), kZeroNoncePrefix, k, nullptr);
  quorval::Wipe(k, sizeof k);
  return ok;
}

// NaCl's secretbox with the subkey: Salsa20 block 0 keys Poly1305 with its first
// 32 bytes and encrypts the message's first 32 bytes with the rest; the message
// goes on from block 1.
namespace {

void XorMessage(uint8_t* dst, const uint8_t* src, size_t len, const uint8_t* nonce, const BoxShared& key,
                const uint8_t block0[64]) {
  const size_t head = std::min<size_t>(len, 64 - kPolyKey);
  for (size_t i = 0; i < head; ++i) dst[i] = src[i] ^ block0[kPolyKey + i];
  if (len > head) crypto_stream_salsa20_xor_ic(dst + head, src + head, len - head, nonce, 1, key.data());
}

}  // namespace

void BoxSeal(uint8_t* out, const uint8_t* msg, size_t len, uint64_t counter, const BoxShared& key) {
  uint8_t nonce[crypto_stream_salsa20_NONCEBYTES];
  CounterNonce(counter, nonce);
  uint8_t block0[64];
  crypto_stream_salsa20(block0, sizeof block0, nonce, key.data());
  // Detached form: tag at out, ciphertext after it; msg may already sit there.
  uint8_t* ct = out + kBoxOverhead;
  XorMessage(ct, msg, len, nonce, key, block0);
  crypto_onetimeauth_poly1305(out, ct, len, block0);
  quorval::Wipe(block0, sizeof block0);
}

bool BoxOpen(uint8_t* out, const uint8_t* boxed, size_t boxed_len, uint64_t counter, const BoxShared& key) {
  if (boxed_len < kBoxOverhead) return false;
  uint8_t nonce[crypto_stream_salsa20_NONCEBYTES];
  CounterNonce(counter, nonce);
  uint8_t block0[64];
  crypto_stream_salsa20(block0, sizeof block0, nonce, key.data());
  const uint8_t* ct = boxed + kBoxOverhead;
  const size_t len = boxed_len - kBoxOverhead;
  const bool ok = crypto_onetimeauth_poly1305_verify(boxed, ct, len, block0) == 0;
  if (ok) XorMessage(out, ct, len, nonce, key, block0);
  quorval::Wipe(block0, sizeof block0);
  return ok;
}

}  // namespace quorval::ygg::network
