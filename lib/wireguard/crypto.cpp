// SPDX-License-Identifier: GPL-3.0-or-later
#include "lib/wireguard/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <cstring>
#include <mutex>

#include "lib/base/sodium.h"

namespace quorval::wireguard::crypto {
namespace {

// Fetched once: EVP fetches take a global lock and allocate, so every call reuses these.
struct Algorithms {
  EVP_MD* blake2s = nullptr;
  EVP_MAC* blake2s_mac = nullptr;
  EVP_MAC* hmac = nullptr;
  EVP_MAC* poly1305 = nullptr;
  const EVP_CIPHER* chacha = nullptr;
  bool ok = false;
};

const Algorithms& Algos() {
  static const Algorithms kAlgos = [] {
    Algorithms a;
    a.ok = SodiumReady();
    a.blake2s = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    a.blake2s_mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    a.hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    a.poly1305 = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
    a.chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
    a.ok = a.ok && a.blake2s && a.blake2s_mac && a.hmac && a.poly1305 && a.chacha;
    return a;
  }();
  return kAlgos;
}

// Per-thread contexts, reinitialised for every use so that no call allocates.
struct ThreadContexts {
  EVP_MD_CTX* md = nullptr;
  EVP_MAC_CTX* mac = nullptr;
  EVP_MAC_CTX* hmac = nullptr;
  bool hmac_ready = false;
  // ChaCha20-Poly1305 made of EVP's ChaCha20 and Poly1305: EVP's own AEAD costs a
  // tenth more per packet in set-up and finishing. One stream context per
  // direction, set up once with the cipher; each packet loads only its nonce.
  EVP_MAC_CTX* poly = nullptr;
  struct Aead {
    EVP_CIPHER_CTX* ctx = nullptr;
    // The key the context holds: a packet under the same key loads only its nonce.
    Key key{};
    bool keyed = false;
  };
  Aead seal, open;

  ThreadContexts() {
    const Algorithms& a = Algos();
    if (!a.ok) return;
    md = EVP_MD_CTX_new();
    mac = EVP_MAC_CTX_new(a.blake2s_mac);
    hmac = EVP_MAC_CTX_new(a.hmac);
    poly = EVP_MAC_CTX_new(a.poly1305);
    // A stream cipher: encrypting and decrypting are the same operation.
    seal.ctx = NewStream(a.chacha);
    open.ctx = NewStream(a.chacha);
  }
  ~ThreadContexts() {
    EVP_MD_CTX_free(md);
    EVP_MAC_CTX_free(mac);
    EVP_MAC_CTX_free(hmac);
    EVP_MAC_CTX_free(poly);
    EVP_CIPHER_CTX_free(seal.ctx);
    EVP_CIPHER_CTX_free(open.ctx);
    Wipe(seal.key);
    Wipe(open.key);
  }

  static EVP_CIPHER_CTX* NewStream(const EVP_CIPHER* cipher) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx != nullptr && EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, 1) == 1) return ctx;
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
};

// Loads key (when it is not the one loaded already) and nonce into a ChaCha20
// context at block 0, and takes that block's first 32 bytes as the packet's
// Poly1305 key (RFC 8439); the stream then goes on at block 1 for the message.
EVP_CIPHER_CTX* Prepare(ThreadContexts::Aead& aead, const Key& key, const uint8_t nonce[12],
                        uint8_t poly_key[64]) {
  if (aead.ctx == nullptr) return nullptr;
  const bool same = aead.keyed && CRYPTO_memcmp(aead.key.data(), key.data(), key.size()) == 0;
  // EVP's ChaCha20 IV: the 32-bit block counter, little-endian, then the nonce.
  uint8_t iv[16] = {};
  std::memcpy(iv + 4, nonce, 12);
  static constexpr uint8_t kZeroBlock[64] = {};
  int n = 0;
  if (EVP_CipherInit_ex(aead.ctx, nullptr, nullptr, same ? nullptr : key.data(), iv, 1) != 1 ||
      EVP_CipherUpdate(aead.ctx, poly_key, &n, kZeroBlock, sizeof kZeroBlock) != 1 || n != 64) {
    aead.keyed = false;
    return nullptr;
  }
  if (!same) {
    aead.key = key;
    aead.keyed = true;
  }
  return aead.ctx;
}

// The AEAD's tag over ad and ciphertext: each padded to 16 bytes, then both lengths.
bool AeadTag(EVP_MAC_CTX* mac, const uint8_t poly_key[32], Bytes ad, const uint8_t* ct, size_t len,
             uint8_t tag[kTagSize]) {
  static constexpr uint8_t kZeros[16] = {};
  uint8_t lengths[16];
  for (int i = 0; i < 8; ++i) {
    lengths[i] = static_cast<uint8_t>(uint64_t{ad.size()} >> (8 * i));
    lengths[8 + i] = static_cast<uint8_t>(uint64_t{len} >> (8 * i));
  }
  size_t written = 0;
  return mac != nullptr && EVP_MAC_init(mac, poly_key, 32, nullptr) == 1 &&
         (ad.empty() || (EVP_MAC_update(mac, ad.data(), ad.size()) == 1 &&
                         (ad.size() % 16 == 0 || EVP_MAC_update(mac, kZeros, 16 - ad.size() % 16) == 1))) &&
         EVP_MAC_update(mac, ct, len) == 1 &&
         (len % 16 == 0 || EVP_MAC_update(mac, kZeros, 16 - len % 16) == 1) &&
         EVP_MAC_update(mac, lengths, sizeof lengths) == 1 && EVP_MAC_final(mac, tag, &written, kTagSize) == 1 &&
         written == kTagSize;
}

// Below this many bytes libsodium's ChaCha20-Poly1305 costs less than EVP's per-call
// set-up (keepalives, handshake fields, TCP acknowledgements); from here on
// OpenSSL's vector code wins clearly. Same bytes either way.
constexpr size_t kEvpFrom = 768;

ThreadContexts& Contexts() {
  thread_local ThreadContexts ctx;
  return ctx;
}

bool MacWith(EVP_MAC_CTX* ctx, Bytes key, const OSSL_PARAM* params, std::initializer_list<Bytes> parts,
             uint8_t* out, size_t out_len) {
  if (ctx == nullptr) return false;
  if (EVP_MAC_init(ctx, key.data(), key.size(), params) != 1) return false;
  for (Bytes p : parts) {
    if (!p.empty() && EVP_MAC_update(ctx, p.data(), p.size()) != 1) return false;
  }
  size_t written = 0;
  return EVP_MAC_final(ctx, out, &written, out_len) == 1 && written == out_len;
}

void Nonce12(uint8_t nonce[12], uint64_t counter) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
}

}  // namespace

bool Init() { return Algos().ok; }

bool Hash(HashValue& out, std::initializer_list<Bytes> parts) {
  ThreadContexts& c = Contexts();
  if (c.md == nullptr) return false;
  if (EVP_DigestInit_ex2(c.md, Algos().blake2s, nullptr) != 1) return false;
  for (Bytes p : parts) {
    if (!p.empty() && EVP_DigestUpdate(c.md, p.data(), p.size()) != 1) return false;
  }
  unsigned int len = 0;
  return EVP_DigestFinal_ex(c.md, out.data(), &len) == 1 && len == out.size();
}

bool Mac(MacValue& out, Bytes key, std::initializer_list<Bytes> parts) {
  size_t size = out.size();
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  return MacWith(Contexts().mac, key, params, parts, out.data(), out.size());
}

bool Hmac(HashValue& out, Bytes key, std::initializer_list<Bytes> parts) {
  ThreadContexts& c = Contexts();
  if (c.hmac == nullptr) return false;
  // The digest is set on the first use only; later inits keep it.
  char digest[] = "BLAKE2S-256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  bool ok = MacWith(c.hmac, key, c.hmac_ready ? nullptr : params, parts, out.data(), out.size());
  if (ok) c.hmac_ready = true;
  return ok;
}

bool Kdf3(Key& t1, Key& t2, Key& t3, const Key& key, Bytes input) {
  HashValue t0, a, b, c;
  const uint8_t one = 1, two = 2, three = 3;
  bool ok = Hmac(t0, key, {input}) && Hmac(a, t0, {Bytes(&one, 1)}) && Hmac(b, t0, {a, Bytes(&two, 1)}) &&
            Hmac(c, t0, {b, Bytes(&three, 1)});
  if (ok) {
    t1 = a;
    t2 = b;
    t3 = c;
  }
  Wipe(t0);
  Wipe(a);
  Wipe(b);
  Wipe(c);
  return ok;
}

bool Kdf2(Key& t1, Key& t2, const Key& key, Bytes input) {
  HashValue t0, a, b;
  const uint8_t one = 1, two = 2;
  bool ok = Hmac(t0, key, {input}) && Hmac(a, t0, {Bytes(&one, 1)}) && Hmac(b, t0, {a, Bytes(&two, 1)});
  if (ok) {
    t1 = a;
    t2 = b;
  }
  Wipe(t0);
  Wipe(a);
  Wipe(b);
  return ok;
}

bool Kdf1(Key& t1, const Key& key, Bytes input) {
  HashValue t0, a;
  const uint8_t one = 1;
  bool ok = Hmac(t0, key, {input}) && Hmac(a, t0, {Bytes(&one, 1)});
  if (ok) t1 = a;
  Wipe(t0);
  Wipe(a);
  return ok;
}

bool Dh(Key& out, const Key& private_key, const Key& public_key) {
  // libsodium refuses an all-zero result itself.
  return crypto_scalarmult(out.data(), private_key.data(), public_key.data()) == 0;
}

void PublicKey(Key& out, const Key& private_key) { crypto_scalarmult_base(out.data(), private_key.data()); }

void GenerateKeypair(Key& private_key, Key& public_key) {
  RandomBytes(private_key.data(), private_key.size());
  private_key[0] &= 248;
  private_key[31] = (private_key[31] & 127) | 64;
  PublicKey(public_key, private_key);
}

void Seal(uint8_t* out, const Key& key, uint64_t counter, Bytes plain, Bytes ad) {
  uint8_t nonce[12];
  Nonce12(nonce, counter);
  if (plain.size() < kEvpFrom) {
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(out, out + plain.size(), nullptr, plain.data(),
                                                       plain.size(), ad.data(), ad.size(), nullptr, nonce,
                                                       key.data());
    return;
  }
  ThreadContexts& c = Contexts();
  uint8_t poly_key[64];
  EVP_CIPHER_CTX* ctx = Prepare(c.seal, key, nonce, poly_key);
  int len = 0;
  bool ok = ctx != nullptr &&
            EVP_CipherUpdate(ctx, out, &len, plain.data(), static_cast<int>(plain.size())) == 1 &&
            static_cast<size_t>(len) == plain.size() &&
            AeadTag(c.poly, poly_key, ad, out, plain.size(), out + plain.size());
  Wipe(poly_key, sizeof poly_key);
  if (!ok) {
    // Never let a failed seal leave plaintext behind to be sent: libsodium's as the fallback.
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(out, out + plain.size(), nullptr, plain.data(),
                                                       plain.size(), ad.data(), ad.size(), nullptr, nonce,
                                                       key.data());
  }
}

bool Open(uint8_t* out, const Key& key, uint64_t counter, Bytes sealed, Bytes ad) {
  if (sealed.size() < kTagSize) return false;
  uint8_t nonce[12];
  Nonce12(nonce, counter);
  size_t len = sealed.size() - kTagSize;
  ThreadContexts& c = Contexts();
  uint8_t poly_key[64];
  EVP_CIPHER_CTX* ctx = len < kEvpFrom ? nullptr : Prepare(c.open, key, nonce, poly_key);
  if (ctx == nullptr) {
    // libsodium zeroes `out` on a forgery, as the EVP path below does.
    return crypto_aead_chacha20poly1305_ietf_decrypt_detached(out, nullptr, sealed.data(), len,
                                                              sealed.data() + len, ad.data(), ad.size(),
                                                              nonce, key.data()) == 0;
  }
  // The tag is checked before anything is decrypted.
  uint8_t tag[kTagSize];
  int n = 0;
  bool ok = AeadTag(c.poly, poly_key, ad, sealed.data(), len, tag) &&
            CRYPTO_memcmp(tag, sealed.data() + len, kTagSize) == 0 &&
            EVP_CipherUpdate(ctx, out, &n, sealed.data(), static_cast<int>(len)) == 1 &&
            static_cast<size_t>(n) == len;
  Wipe(poly_key, sizeof poly_key);
  // A forgery leaves no bytes behind, as libsodium's path does.
  if (!ok) Wipe(out, len);
  return ok;
}

void XSeal(uint8_t* out, const Key& key, const uint8_t* nonce, Bytes plain, Bytes ad) {
  crypto_aead_xchacha20poly1305_ietf_encrypt_detached(out, out + plain.size(), nullptr, plain.data(),
                                                      plain.size(), ad.data(), ad.size(), nullptr, nonce,
                                                      key.data());
}

bool XOpen(uint8_t* out, const Key& key, const uint8_t* nonce, Bytes sealed, Bytes ad) {
  if (sealed.size() < kTagSize) return false;
  size_t len = sealed.size() - kTagSize;
  return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(out, nullptr, sealed.data(), len,
                                                             sealed.data() + len, ad.data(), ad.size(), nonce,
                                                             key.data()) == 0;
}

void RandomBytes(void* buf, size_t len) { randombytes_buf(buf, len); }
uint32_t RandomUniform(uint32_t upper) { return randombytes_uniform(upper); }

bool Equal(const void* a, const void* b, size_t len) { return sodium_memcmp(a, b, len) == 0; }
bool IsZero(const void* a, size_t len) {
  return sodium_is_zero(static_cast<const unsigned char*>(a), len) == 1;
}
}  // namespace quorval::wireguard::crypto
