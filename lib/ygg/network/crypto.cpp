// SPDX-License-Identifier: GPL-3.0-or-later
#include "lib/ygg/network/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "lib/base/sodium.h"
#include "lib/base/wipe.h"
#include "lib/base/xor_bytes.h"

namespace quorval::ygg::network {
namespace {

// Our nonces are 16 zero bytes and a big-endian counter. XSalsa20 turns the first
// 16 into a subkey, so with them fixed the subkey belongs to the shared key and is
// made once (BoxSharedKey); per packet only Salsa20 with the counter remains.
void CounterNonce(uint64_t counter, uint8_t out[crypto_stream_salsa20_NONCEBYTES]) {
  for (int i = 0; i < 8; ++i) out[7 - i] = static_cast<uint8_t>(counter >> (8 * i));
}

constexpr size_t kPolyKey = crypto_onetimeauth_poly1305_KEYBYTES;  // 32

// From this length OpenSSL's vector Poly1305 outruns libsodium's despite EVP's
// per-call set-up (about a tenth of a full-size packet's box); below it libsodium's.
constexpr size_t kEvpMacFrom = 384;

// One MAC context per thread, made on first use and then only re-keyed.
EVP_MAC_CTX* ThreadMac() {
  static EVP_MAC* const kPoly = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
  struct Holder {
    EVP_MAC_CTX* ctx = kPoly != nullptr ? EVP_MAC_CTX_new(kPoly) : nullptr;
    ~Holder() { EVP_MAC_CTX_free(ctx); }
  };
  thread_local Holder holder;
  return holder.ctx;
}

void Poly1305(uint8_t tag[kBoxOverhead], const uint8_t* msg, size_t len, const uint8_t key[kPolyKey]) {
  if (len >= kEvpMacFrom) {
    EVP_MAC_CTX* ctx = ThreadMac();
    size_t written = 0;
    if (ctx != nullptr && EVP_MAC_init(ctx, key, kPolyKey, nullptr) == 1 && EVP_MAC_update(ctx, msg, len) == 1 &&
        EVP_MAC_final(ctx, tag, &written, kBoxOverhead) == 1 && written == kBoxOverhead) {
      return;
    }
  }
  crypto_onetimeauth_poly1305(tag, msg, len, key);
}

// libsodium makes Salsa20 key stream 512 bytes at a time with AVX2 and falls back
// to a block at a time for the rest: a 1,300-byte packet's stream costs half again
// what 1,536 bytes cost. Up to this size the stream is therefore made in one piece,
// rounded up to 512 bytes, from block 0 (the MAC key) on, and XORed in here.
constexpr size_t kStreamChunk = 512;
constexpr size_t kMaxPieceStream = 4 * kStreamChunk;

// The key stream for `len` message bytes after the 32-byte MAC key, in this
// thread's buffer. Callers wipe the MAC key; the rest belongs to a nonce that is
// spent once the packet is sealed or opened.
uint8_t* KeyStream(size_t len, const uint8_t nonce[crypto_stream_salsa20_NONCEBYTES], const BoxShared& key) {
  alignas(64) thread_local uint8_t stream[kMaxPieceStream];
  const size_t want = kPolyKey + len <= kStreamChunk / 2 ? kStreamChunk / 2
                                                          : (kPolyKey + len + kStreamChunk - 1) / kStreamChunk * kStreamChunk;
  crypto_stream_salsa20(stream, want, nonce, key.data());
  return stream;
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
  uint8_t k[crypto_box_BEFORENMBYTES];
  const bool ok = crypto_box_beforenm(k, pub.data(), priv.data()) == 0;
  static constexpr uint8_t kZeroNoncePrefix[16] = {};
  if (ok) crypto_core_hsalsa20(out.data(), kZeroNoncePrefix, k, nullptr);
  quorval::Wipe(k, sizeof k);
  return ok;
}

// NaCl's secretbox with the subkey: Salsa20 block 0 gives the Poly1305 key in its
// first 32 bytes and encrypts the message's first 32 bytes with the rest; the
// message goes on from block 1.
void BoxSeal(uint8_t* out, const uint8_t* msg, size_t len, uint64_t counter, const BoxShared& key) {
  uint8_t nonce[crypto_stream_salsa20_NONCEBYTES];
  CounterNonce(counter, nonce);
  // Detached form: ciphertext in place of the message copy at out + 16, tag at out.
  uint8_t* ct = out + kBoxOverhead;
  if (kPolyKey + len <= kMaxPieceStream) {
    // XorBytes runs forward: in place, or from a message apart from ct.
    if (ct != msg && ct < msg + len && msg < ct + len) {
      std::memmove(ct, msg, len);
      msg = ct;
    }
    uint8_t* stream = KeyStream(len, nonce, key);
    XorBytes(ct, msg, stream + kPolyKey, len);
    Poly1305(out, ct, len, stream);
    quorval::Wipe(stream, kPolyKey);
    return;
  }
  if (ct != msg && len > 0) std::memmove(ct, msg, len);
  uint8_t block0[64] = {};
  const size_t head = std::min(len, sizeof block0 - kPolyKey);
  std::memcpy(block0 + kPolyKey, ct, head);
  crypto_stream_salsa20_xor(block0, block0, kPolyKey + head, nonce, key.data());
  if (head > 0) std::memcpy(ct, block0 + kPolyKey, head);
  if (len > head) crypto_stream_salsa20_xor_ic(ct + head, ct + head, len - head, nonce, 1, key.data());
  Poly1305(out, ct, len, block0);
  quorval::Wipe(block0, sizeof block0);
}

bool BoxOpen(uint8_t* out, const uint8_t* boxed, size_t boxed_len, uint64_t counter, const BoxShared& key) {
  if (boxed_len < kBoxOverhead) return false;
  uint8_t nonce[crypto_stream_salsa20_NONCEBYTES];
  CounterNonce(counter, nonce);
  const uint8_t* ct = boxed + kBoxOverhead;
  const size_t len = boxed_len - kBoxOverhead;
  if (kPolyKey + len <= kMaxPieceStream) {
    uint8_t* stream = KeyStream(len, nonce, key);
    uint8_t tag[kBoxOverhead];
    Poly1305(tag, ct, len, stream);
    quorval::Wipe(stream, kPolyKey);
    if (CRYPTO_memcmp(tag, boxed, kBoxOverhead) != 0) return false;
    if (out != ct && out < ct + len && ct < out + len) {
      std::memmove(out, ct, len);
      ct = out;
    }
    XorBytes(out, ct, stream + kPolyKey, len);
    return true;
  }
  uint8_t block0[64] = {};
  crypto_stream_salsa20(block0, kPolyKey, nonce, key.data());
  uint8_t tag[kBoxOverhead];
  Poly1305(tag, ct, len, block0);
  if (CRYPTO_memcmp(tag, boxed, kBoxOverhead) != 0) {
    quorval::Wipe(block0, sizeof block0);
    return false;
  }
  const size_t head = std::min(len, sizeof block0 - kPolyKey);
  std::memcpy(block0 + kPolyKey, ct, head);
  crypto_stream_salsa20_xor(block0, block0, kPolyKey + head, nonce, key.data());
  if (head > 0) std::memcpy(out, block0 + kPolyKey, head);
  if (len > head) crypto_stream_salsa20_xor_ic(out + head, ct + head, len - head, nonce, 1, key.data());
  quorval::Wipe(block0, sizeof block0);
  return true;
}

}  // namespace quorval::ygg::network
