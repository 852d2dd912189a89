// SPDX-License-Identifier: GPL-3.0-or-later
// The version-metadata ("meta") handshake that opens every link: each side
// sends its protocol version, Ed25519 key and link priority, signed over a
// BLAKE2b hash of its key keyed with the link password.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/ygg/types/keys.h"

namespace quorval::ygg {

inline constexpr uint16_t kProtocolMajor = 0;
inline constexpr uint16_t kProtocolMinor = 5;
inline constexpr size_t kMetaHeaderSize = 6;  // "meta" ‖ BE16 length
inline constexpr size_t kMaxPasswordSize = 64;

struct Meta {
  uint16_t major = 0;
  uint16_t minor = 0;
  std::optional<PublicKey> key;
  uint8_t priority = 0;
};

// The 123-byte message for our key; password may be empty (unkeyed hash).
Result<std::vector<uint8_t>> EncodeMeta(const PrivateKey& key, uint8_t priority, std::string_view password);

// Length of the body that follows a 6-byte header, or an error when the header is not a meta header.
Result<size_t> MetaBodySize(std::span<const uint8_t, kMetaHeaderSize> header);
// Decodes a body (TLVs ‖ signature) and verifies its signature with the local password.
Result<Meta> DecodeMetaBody(std::span<const uint8_t> body, std::string_view password);
// Header and body together.
Result<Meta> DecodeMeta(std::span<const uint8_t> message, std::string_view password);
// Version 0.5 with a key.
bool MetaCompatible(const Meta& meta);

}  // namespace quorval::ygg
