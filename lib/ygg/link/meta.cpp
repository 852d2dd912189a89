// SPDX-License-Identifier: GPL-3.0-or-later
#include "lib/ygg/link/meta.h"

#include <sodium.h>

#include <array>
#include <cstring>

#include "lib/base/sodium.h"

namespace quorval::ygg {
namespace {

enum : uint16_t { kTlvMajor = 0, kTlvMinor = 1, kTlvKey = 2, kTlvPriority = 3 };
constexpr size_t kSignatureSize = 64;

void PutBE16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

uint16_t BE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

Result<std::array<uint8_t, 64>> KeyHash(const PublicKey& key, std::string_view password) {
  if (password.size() > kMaxPasswordSize) return Fail("invalid password supplied");
  std::array<uint8_t, 64> hash;
  const auto* pw = reinterpret_cast<const unsigned char*>(password.data());
  if (crypto_generichash(hash.data(), hash.size(), key.data(), key.size(), password.empty() ? nullptr : pw,
                         password.size()) != 0) {
    return Fail("invalid password supplied");
  }
  return hash;
}

}  // namespace

Result<std::vector<uint8_t>> EncodeMeta(const PrivateKey& key, uint8_t priority, std::string_view password) {
  if (!SodiumReady()) return Fail("libsodium unavailable");
  PublicKey pub;
  std::memcpy(pub.data(), key.data() + 32, 32);
  auto hash = KeyHash(pub, password);
  if (!hash) return std::unexpected(hash.error());

  std::vector<uint8_t> out{'m', 'e', 't', 'a', 0, 0};
  PutBE16(out, kTlvMajor);
  PutBE16(out, 2);
  PutBE16(out, kProtocolMajor);
  PutBE16(out, kTlvMinor);
  PutBE16(out, 2);
  PutBE16(out, kProtocolMinor);
  PutBE16(out, kTlvKey);
  PutBE16(out, 32);
  out.insert(out.end(), pub.begin(), pub.end());
  PutBE16(out, kTlvPriority);
  PutBE16(out, 1);
  out.push_back(priority);
  const size_t sig_at = out.size();
  out.resize(sig_at + kSignatureSize);
  crypto_sign_detached(out.data() + sig_at, nullptr, hash->data(), hash->size(), key.data());
  const size_t body = out.size() - kMetaHeaderSize;
  out[4] = static_cast<uint8_t>(body >> 8);
  out[5] = static_cast<uint8_t>(body);
  return out;
}

Result<size_t> MetaBodySize(std::span<const uint8_t, kMetaHeaderSize> header) {
  if (std::memcmp(header.data(), "meta", 4) != 0)
    return Fail("invalid handshake, remote side is not Yggdrasil");
  const size_t len = BE16(header.data() + 4);
  if (len < kSignatureSize) return Fail("invalid handshake length, possible version mismatch");
  return len;
}

Result<Meta> DecodeMetaBody(std::span<const uint8_t> body, std::string_view password) {
  if (body.size() < kSignatureSize) return Fail("invalid handshake length, possible version mismatch");
  const auto sig = body.subspan(body.size() - kSignatureSize);
  auto tlvs = body.first(body.size() - kSignatureSize);
  const auto bad_length = [] { return Fail("invalid handshake length, possible version mismatch"); };

  Meta meta;
  while (tlvs.size() >= 4) {
    const uint16_t type = BE16(tlvs.data());
    const size_t len = BE16(tlvs.data() + 2);
    tlvs = tlvs.subspan(4);
    if (tlvs.size() < len) return bad_length();
    const auto field = tlvs.first(len);
    switch (type) {
      case kTlvMajor:
        if (len != 2) return bad_length();
        meta.major = BE16(field.data());
        break;
      case kTlvMinor:
        if (len != 2) return bad_length();
        meta.minor = BE16(field.data());
        break;
      case kTlvKey:
        if (len != 32) return bad_length();
        meta.key.emplace();
        std::memcpy(meta.key->data(), field.data(), 32);
        break;
      case kTlvPriority:
        if (len != 1) return bad_length();
        meta.priority = field[0];
        break;
      default:
        break;  // later versions may add fields
    }
    tlvs = tlvs.subspan(len);
  }
  if (!tlvs.empty()) return bad_length();
  if (!meta.key) return Fail("remote node incompatible version: no public key");

  if (!SodiumReady()) return Fail("libsodium unavailable");
  auto hash = KeyHash(*meta.key, password);
  if (!hash) return std::unexpected(hash.error());
  if (crypto_sign_verify_detached(sig.data(), hash->data(), hash->size(), meta.key->data()) != 0) {
    return Fail("password does not match remote side");
  }
  return meta;
}

Result<Meta> DecodeMeta(std::span<const uint8_t> message, std::string_view password) {
  if (message.size() < kMetaHeaderSize) return Fail("invalid handshake length, possible version mismatch");
  auto len = MetaBodySize(message.first<kMetaHeaderSize>());
  if (!len) return std::unexpected(len.error());
  if (message.size() != kMetaHeaderSize + *len)
    return Fail("invalid handshake length, possible version mismatch");
  return DecodeMetaBody(message.subspan(kMetaHeaderSize), password);
}

bool MetaCompatible(const Meta& meta) {
  return meta.major == kProtocolMajor && meta.minor == kProtocolMinor && meta.key.has_value();
}

}  // namespace quorval::ygg
