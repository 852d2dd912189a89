// SPDX-License-Identifier: GPL-3.0-or-later
// Cryptographic primitives of the routing core (libsodium): Ed25519 identity
// signatures, Ed25519→X25519 conversion and the NaCl box used by sessions.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "lib/ygg/network/wire.h"
#include "lib/ygg/types/keys.h"

namespace quorval::ygg::network {

// Call once before any other function here (idempotent, thread-safe).
void InitCrypto();

Signature Sign(const PrivateKey& key, std::span<const uint8_t> message);
bool Verify(const PublicKey& key, std::span<const uint8_t> message, const Signature& sig);
uint64_t RandomU64();

using BoxPub = std::array<uint8_t, 32>;
using BoxPriv = std::array<uint8_t, 32>;
using BoxShared = std::array<uint8_t, 32>;
constexpr size_t kBoxOverhead = 16;

// Edwards→Montgomery; false for keys libsodium refuses (not a valid point).
bool EdToBoxPub(const PublicKey& ed, BoxPub& out);
// First half of SHA-512(seed), as X25519 uses it (clamped; X25519 clamps anyway).
BoxPriv EdToBoxPriv(const PrivateKey& ed);

struct BoxKeyPair {
  BoxPub pub{};
  BoxPriv priv{};
  static BoxKeyPair Generate();
  void Wipe();
};

// The key for BoxSeal/BoxOpen between priv and pub: crypto_box_beforenm's
// HSalsa20(X25519(priv, pub)), taken one HSalsa20 further with the 16 zero bytes
// that start every nonce here. False on an all-zero secret.
bool BoxSharedKey(BoxShared& out, const BoxPub& pub, const BoxPriv& priv);

// XSalsa20-Poly1305 (NaCl's box after beforenm) with nonce = 16 zero bytes ‖
// BE64(counter), the same bytes as crypto_box_detached_afternm. Seal writes the
// 16-byte tag at out and the ciphertext after it; out may equal msg - 16 (in place).
void BoxSeal(uint8_t* out, const uint8_t* msg, size_t len, uint64_t counter, const BoxShared& key);
// Opens tag ‖ ciphertext (boxed_len ≥ 16) into out (boxed_len - 16 bytes).
bool BoxOpen(uint8_t* out, const uint8_t* boxed, size_t boxed_len, uint64_t counter, const BoxShared& key);

inline PublicKey PublicOf(const PrivateKey& key) {
  PublicKey pk;
  std::copy(key.begin() + 32, key.end(), pk.begin());
  return pk;
}

}  // namespace quorval::ygg::network
