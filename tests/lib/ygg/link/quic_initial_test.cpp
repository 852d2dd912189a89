// SPDX-License-Identifier: GPL-3.0-or-later
// What a quic:// dial puts on the wire, read back the way any observer can: the client's first
// Initial packet is decrypted with the Initial keys of RFC 9001 (derived from its destination
// connection id) and its ClientHello is checked against what Yggdrasil 0.5 peers expect —
// QUIC version 1, TLS 1.3 only, the ed25519 signature scheme offered, no SNI, no ALPN, no
// compatibility-mode session id, and a 60 s max_idle_timeout in the transport parameters.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>

#include "tests/lib/ygg/link/quic_harness.h"

namespace quorval::ygg {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Hmac(const Bytes& key, const Bytes& data) {
  Bytes out(32);
  unsigned len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
  return out;
}

// HKDF-Expand-Label of TLS 1.3 with an empty context, for outputs of at most one hash block.
Bytes ExpandLabel(const Bytes& secret, const std::string& label, size_t len) {
  const std::string full = "tls13 " + label;
  Bytes info{static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), static_cast<uint8_t>(full.size())};
  info.insert(info.end(), full.begin(), full.end());
  info.push_back(0);
  info.push_back(1);  // HKDF-Expand's block counter
  Bytes out = Hmac(secret, info);
  out.resize(len);
  return out;
}

struct InitialKeys {
  Bytes key, iv, hp;
};

InitialKeys ClientInitialKeys(const Bytes& dcid) {
  const Bytes salt = *HexDecode("38762cf7f55934b34d179ae6a4c80cadccbb7f0a");
  const Bytes initial = Hmac(salt, dcid);  // HKDF-Extract
  const Bytes client = ExpandLabel(initial, "client in", 32);
  return {ExpandLabel(client, "quic key", 16), ExpandLabel(client, "quic iv", 12),
          ExpandLabel(client, "quic hp", 16)};
}

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> d) : d_(d) {}
  bool ok() const { return ok_; }
  size_t left() const { return d_.size() - pos_; }
  size_t pos() const { return pos_; }
  uint64_t Int(size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | Byte();
    return v;
  }
  uint8_t Byte() {
    if (pos_ >= d_.size()) {
      ok_ = false;
      return 0;
    }
    return d_[pos_++];
  }
  uint64_t Varint() {
    const uint8_t first = Byte();
    uint64_t v = first & 0x3f;
    for (int i = 1; i < (1 << (first >> 6)); ++i) v = v << 8 | Byte();
    return v;
  }
  std::span<const uint8_t> Take(size_t n) {
    if (n > left()) {
      ok_ = false;
      return {};
    }
    auto s = d_.subspan(pos_, n);
    pos_ += n;
    return s;
  }

 private:
  std::span<const uint8_t> d_;
  size_t pos_ = 0;
  bool ok_ = true;
};

struct Initial {
  uint32_t version = 0;
  Bytes crypto;  // the CRYPTO stream from offset 0
};

// Removes header protection and decrypts a client Initial packet (RFC 9001 section 5).
std::optional<Initial> DecryptInitial(Bytes pkt) {
  Reader r(pkt);
  const uint8_t first = r.Byte();
  if ((first & 0xf0) != 0xc0) return std::nullopt;  // long header, type Initial
  Initial out;
  out.version = static_cast<uint32_t>(r.Int(4));
  const auto dcid = r.Take(r.Byte());
  r.Take(r.Byte());    // scid
  r.Take(r.Varint());  // token
  const uint64_t length = r.Varint();
  const size_t pn_offset = r.pos();
  if (!r.ok() || pn_offset + length > pkt.size() || length < 20) return std::nullopt;
  const InitialKeys keys = ClientInitialKeys(Bytes(dcid.begin(), dcid.end()));

  uint8_t mask[32];
  int n = 0;
  EVP_CIPHER_CTX* ecb = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ecb, EVP_aes_128_ecb(), nullptr, keys.hp.data(), nullptr);
  EVP_EncryptUpdate(ecb, mask, &n, pkt.data() + pn_offset + 4, 16);
  EVP_CIPHER_CTX_free(ecb);
  pkt[0] ^= mask[0] & 0x0f;
  const size_t pn_len = (pkt[0] & 3) + 1;
  uint64_t pn = 0;
  for (size_t i = 0; i < pn_len; ++i) {
    pkt[pn_offset + i] ^= mask[1 + i];
    pn = pn << 8 | pkt[pn_offset + i];
  }
  Bytes nonce = keys.iv;
  for (size_t i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<uint8_t>(pn >> (8 * i));

  const size_t header = pn_offset + pn_len;
  const size_t cipher_len = length - pn_len - 16;
  Bytes plain(cipher_len);
  EVP_CIPHER_CTX* gcm = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(gcm, EVP_aes_128_gcm(), nullptr, keys.key.data(), nonce.data());
  EVP_DecryptUpdate(gcm, nullptr, &n, pkt.data(), static_cast<int>(header));
  EVP_DecryptUpdate(gcm, plain.data(), &n, pkt.data() + header, static_cast<int>(cipher_len));
  EVP_CIPHER_CTX_ctrl(gcm, EVP_CTRL_GCM_SET_TAG, 16, pkt.data() + header + cipher_len);
  const bool authentic = EVP_DecryptFinal_ex(gcm, plain.data() + n, &n) == 1;
  EVP_CIPHER_CTX_free(gcm);
  if (!authentic) return std::nullopt;

  // Frames: PADDING, PING and CRYPTO are all a client's first Initial may carry.
  std::map<uint64_t, Bytes> pieces;
  Reader f(plain);
  while (f.left() > 0 && f.ok()) {
    const uint64_t type = f.Varint();
    if (type == 0x00 || type == 0x01) continue;
    if (type != 0x06) return std::nullopt;
    const uint64_t offset = f.Varint();
    const auto data = f.Take(f.Varint());
    pieces[offset] = Bytes(data.begin(), data.end());
  }
  for (auto& [offset, data] : pieces) {
    if (offset != out.crypto.size()) return std::nullopt;  // the whole ClientHello fits one packet
    out.crypto.insert(out.crypto.end(), data.begin(), data.end());
  }
  return out;
}

struct ClientHello {
  size_t session_id_len = 0;
  std::map<uint16_t, Bytes> extensions;
};

std::optional<ClientHello> ParseClientHello(const Bytes& msg) {
  Reader r(msg);
  if (r.Byte() != 1) return std::nullopt;  // handshake type client_hello
  const size_t len = r.Int(3);
  if (len != r.left()) return std::nullopt;
  ClientHello ch;
  r.Int(2);    // legacy_version
  r.Take(32);  // random
  ch.session_id_len = r.Take(r.Byte()).size();
  r.Take(r.Int(2));  // cipher suites
  r.Take(r.Byte());  // compression methods
  Reader ext(r.Take(r.Int(2)));
  while (ext.left() > 0 && ext.ok()) {
    const uint16_t type = static_cast<uint16_t>(ext.Int(2));
    const auto body = ext.Take(ext.Int(2));
    ch.extensions[type] = Bytes(body.begin(), body.end());
  }
  if (!r.ok() || !ext.ok()) return std::nullopt;
  return ch;
}

std::map<uint64_t, Bytes> TransportParameters(const Bytes& body) {
  std::map<uint64_t, Bytes> out;
  Reader r(body);
  while (r.left() > 0 && r.ok()) {
    const uint64_t id = r.Varint();
    const auto value = r.Take(r.Varint());
    out[id] = Bytes(value.begin(), value.end());
  }
  return out;
}

std::vector<uint16_t> List16(std::span<const uint8_t> body, size_t prefix) {
  std::vector<uint16_t> out;
  for (size_t i = prefix; i + 1 < body.size(); i += 2)
    out.push_back(static_cast<uint16_t>(body[i] << 8 | body[i + 1]));
  return out;
}

// The decoder itself, on the worked example of RFC 9001 appendix A.1.
TEST(QuicInitialTest, KeyDerivationMatchesTheRfcExample) {
  const InitialKeys k = ClientInitialKeys(*HexDecode("8394c8f03e515708"));
  EXPECT_EQ(HexEncode(k.key), "1f369613dd76d5467730efcbe3b1a22d");
  EXPECT_EQ(HexEncode(k.iv), "fa044b2f42a3fd3b46fb255c");
  EXPECT_EQ(HexEncode(k.hp), "9f50449e04a0e810283a1e9933adedd2");
}

TEST(QuicInitialTest, ClientHelloOffersWhatYggdrasilPeersExpect) {
  auto tls = testing::QuicTlsFromSeed(0x51);
  ASSERT_TRUE(tls);
  const Bytes pkt = testing::CaptureInitial(tls);
  ASSERT_GE(pkt.size(), 1200u) << "a client Initial is padded to at least 1200 bytes";
  auto initial = DecryptInitial(pkt);
  ASSERT_TRUE(initial) << "the Initial packet did not decrypt with the RFC 9001 Initial keys";
  EXPECT_EQ(initial->version, 1u);
  auto ch = ParseClientHello(initial->crypto);
  ASSERT_TRUE(ch);

  std::printf("ClientHello extensions:");
  for (const auto& [type, body] : ch->extensions) std::printf(" 0x%04x(%zu)", type, body.size());
  std::printf("\n");
  EXPECT_EQ(ch->session_id_len, 0u) << "TLS 1.3 compatibility mode is not allowed in QUIC";
  EXPECT_FALSE(ch->extensions.contains(0x0000)) << "no server_name (SNI)";
  EXPECT_FALSE(ch->extensions.contains(0x0010)) << "no ALPN";
  EXPECT_FALSE(ch->extensions.contains(0x002a)) << "no early data";
  ASSERT_TRUE(ch->extensions.contains(0x002b));
  EXPECT_EQ(List16(ch->extensions[0x002b], 1), std::vector<uint16_t>{0x0304}) << "TLS 1.3 only";
  ASSERT_TRUE(ch->extensions.contains(0x000d));
  const auto schemes = List16(ch->extensions[0x000d], 2);
  EXPECT_NE(std::find(schemes.begin(), schemes.end(), 0x0807), schemes.end()) << "ed25519 signature scheme";

  ASSERT_TRUE(ch->extensions.contains(0x0039)) << "quic_transport_parameters";
  auto params = TransportParameters(ch->extensions[0x0039]);
  ASSERT_TRUE(params.contains(0x01));
  Reader idle(params[0x01]);
  EXPECT_EQ(idle.Varint(), 60000u) << "max_idle_timeout in ms";
  // The dialler opens the one stream; it lets the listener open none.
  for (uint64_t id : {0x08, 0x09}) {
    if (params.contains(id)) EXPECT_EQ(Reader(params[id]).Varint(), 0u) << "initial_max_streams " << id;
  }
}

}  // namespace
}  // namespace quorval::ygg
