// SPDX-License-Identifier: GPL-3.0-or-later
// The primitives of the protocol: BLAKE2s (OpenSSL EVP), ChaCha20-Poly1305
// (OpenSSL's ChaCha20 and Poly1305 for packet-sized inputs, where their vector
// code is several times faster, libsodium for short ones), HMAC-BLAKE2s and the HKDF built on it,
// X25519 and XChaCha20-Poly1305 (libsodium), constant-time comparison and wiping.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "lib/base/wipe.h"

namespace quorval::wireguard::crypto {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kHashSize = 32;
inline constexpr size_t kMacSize = 16;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kXNonceSize = 24;

using Key = std::array<uint8_t, kKeySize>;
using HashValue = std::array<uint8_t, kHashSize>;
using MacValue = std::array<uint8_t, kMacSize>;
using Bytes = std::span<const uint8_t>;

// Initialises libsodium and fetches the EVP objects; true when everything is usable.
// Safe to call many times from any thread.
bool Init();

// BLAKE2s-256 of the concatenated parts.
bool Hash(HashValue& out, std::initializer_list<Bytes> parts);
// Keyed BLAKE2s with a 16-byte output (MAC1, MAC2 and cookies).
bool Mac(MacValue& out, Bytes key, std::initializer_list<Bytes> parts);
// HMAC with BLAKE2s-256.
bool Hmac(HashValue& out, Bytes key, std::initializer_list<Bytes> parts);

// HKDF over HMAC-BLAKE2s, giving one, two or three 32-byte outputs. Any output may
// alias `key`.
bool Kdf1(Key& t1, const Key& key, Bytes input);
bool Kdf2(Key& t1, Key& t2, const Key& key, Bytes input);
bool Kdf3(Key& t1, Key& t2, Key& t3, const Key& key, Bytes input);

// X25519. False when the result is all zero (a low-order point).
bool Dh(Key& out, const Key& private_key, const Key& public_key);
void PublicKey(Key& out, const Key& private_key);
void GenerateKeypair(Key& private_key, Key& public_key);

// ChaCha20-Poly1305 (IETF) with the nonce 4 zero bytes + counter (little-endian).
// `out` holds plain.size() + 16 bytes; in place is allowed (out.data() == plain.data()).
void Seal(uint8_t* out, const Key& key, uint64_t counter, Bytes plain, Bytes ad);
// `sealed` holds the ciphertext and its 16-byte tag; `out` gets sealed.size() - 16 bytes.
// In place is allowed. False when authentication fails (then `out` is wiped).
// Both keep one cipher context per thread: no allocation per call.
bool Open(uint8_t* out, const Key& key, uint64_t counter, Bytes sealed, Bytes ad);

// XChaCha20-Poly1305 with a 24-byte nonce.
void XSeal(uint8_t* out, const Key& key, const uint8_t* nonce, Bytes plain, Bytes ad);
bool XOpen(uint8_t* out, const Key& key, const uint8_t* nonce, Bytes sealed, Bytes ad);

void RandomBytes(void* buf, size_t len);
uint32_t RandomUniform(uint32_t upper);

// Constant-time equality of two equal-length byte strings.
bool Equal(const void* a, const void* b, size_t len);
bool IsZero(const void* a, size_t len);
using ::quorval::Wipe;

}  // namespace quorval::wireguard::crypto
