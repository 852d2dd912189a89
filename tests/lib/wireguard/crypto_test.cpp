// SPDX-License-Identifier: GPL-3.0-or-later
// Known answers for the primitives (computed with Python's hashlib and hmac),
// and the Noise exchange between two identities.
#include "lib/wireguard/crypto.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/wireguard/clock.h"
#include "lib/wireguard/cookie.h"
#include "lib/wireguard/noise.h"

namespace quorval::wireguard {
namespace {

using crypto::Bytes;

std::string Hex(Bytes b) {
  static const char* k = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += k[x >> 4];
    s += k[x & 15];
  }
  return s;
}

Bytes Str(const char* s) { return Bytes(reinterpret_cast<const uint8_t*>(s), std::strlen(s)); }

crypto::Key Counting() {
  crypto::Key k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i);
  return k;
}

TEST(WireguardCrypto, Blake2sGivesTheProtocolsInitialChainKeyAndHash) {
  ASSERT_TRUE(crypto::Init());
  crypto::HashValue c, h;
  ASSERT_TRUE(crypto::Hash(c, {Str("Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s")}));
  EXPECT_EQ(Hex(c), "60e26daef327efc02ec335e2a025d2d016eb4206f87277f52d38d1988b78cd36");
  ASSERT_TRUE(crypto::Hash(h, {c, Str("WireGuard v1 zx2c4 Jason@zx2c4.com")}));
  EXPECT_EQ(Hex(h), "2211b361081ac566691243db458ad5322d9c6c662293e8b70ee19c65ba079ef3");
}

TEST(WireguardCrypto, KeyedBlake2sAndHmacMatchReference) {
  crypto::Key key = Counting();
  crypto::MacValue mac;
  ASSERT_TRUE(crypto::Mac(mac, key, {Str("mess"), Str("age")}));
  EXPECT_EQ(Hex(mac), "2b75eb9c63ca8524ff53d01905b406eb");
  ASSERT_TRUE(crypto::Mac(mac, Bytes(key.data(), 16), {Str("message")}));
  EXPECT_EQ(Hex(mac), "37d0934cac1b83cf742574ea32dd9481");
  crypto::HashValue hm;
  ASSERT_TRUE(crypto::Hmac(hm, key, {Str("input keying material")}));
  EXPECT_EQ(Hex(hm), "72afdafd0cd053939bad07e75962baa867ab68db37b81197310b2c971ce71440");
}

TEST(WireguardCrypto, KdfOutputsMatchReferenceAndMayAliasTheKey) {
  crypto::Key key = Counting(), t1, t2, t3;
  ASSERT_TRUE(crypto::Kdf3(t1, t2, t3, key, Str("input keying material")));
  EXPECT_EQ(Hex(t1), "d49ec1ae587b690ec2d4c38d1802dd052d26ab3338bc0b665629ece5dfc61ae1");
  EXPECT_EQ(Hex(t2), "46d705e3e5cbc140bbfdf613d3733a0c3905bf21d5e1b34213c5a2a883b10553");
  EXPECT_EQ(Hex(t3), "17e6966e3a04136a899866a1650d1a323fdcdcb19956e0e97c6be5291850b302");
  crypto::Key a = Counting(), b;
  ASSERT_TRUE(crypto::Kdf2(a, b, a, Str("input keying material")));
  EXPECT_EQ(a, t1);
  EXPECT_EQ(b, t2);
  ASSERT_TRUE(crypto::Kdf1(key, key, Str("input keying material")));
  EXPECT_EQ(key, t1);
}

TEST(WireguardCrypto, X25519MatchesRfc7748AndRefusesLowOrderPoints) {
  // RFC 7748, section 6.1.
  auto from_hex = [](const char* s) {
    crypto::Key k;
    for (size_t i = 0; i < 32; ++i)
      k[i] = static_cast<uint8_t>(std::stoi(std::string(s + 2 * i, 2), nullptr, 16));
    return k;
  };
  crypto::Key alice = from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  crypto::Key bob_pub = from_hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  crypto::Key alice_pub, shared;
  crypto::PublicKey(alice_pub, alice);
  EXPECT_EQ(Hex(alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  ASSERT_TRUE(crypto::Dh(shared, alice, bob_pub));
  EXPECT_EQ(Hex(shared), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  crypto::Key zero{};
  EXPECT_FALSE(crypto::Dh(shared, alice, zero));
}

TEST(WireguardCrypto, AeadRoundTripsInPlaceAndRejectsTampering) {
  crypto::Key key = Counting();
  uint8_t buf[64 + 16];
  for (int i = 0; i < 64; ++i) buf[i] = static_cast<uint8_t>(i * 7);
  uint8_t orig[64];
  std::memcpy(orig, buf, 64);
  crypto::Seal(buf, key, 42, Bytes(buf, 64), Str("ad"));
  EXPECT_NE(std::memcmp(buf, orig, 64), 0);
  uint8_t copy[sizeof buf], out[64];
  std::memcpy(copy, buf, sizeof buf);
  EXPECT_FALSE(crypto::Open(out, key, 43, Bytes(copy, sizeof copy), Str("ad")));  // wrong counter
  EXPECT_FALSE(crypto::Open(out, key, 42, Bytes(copy, sizeof copy), Str("da")));  // wrong data
  ASSERT_TRUE(crypto::Open(buf, key, 42, Bytes(buf, sizeof buf), Str("ad")));
  EXPECT_EQ(std::memcmp(buf, orig, 64), 0);

  uint8_t nonce[24] = {1, 2, 3};
  uint8_t x[16 + 16];
  crypto::XSeal(x, key, nonce, Bytes(orig, 16), Str("mac1"));
  ASSERT_TRUE(crypto::XOpen(out, key, nonce, Bytes(x, sizeof x), Str("mac1")));
  EXPECT_EQ(std::memcmp(out, orig, 16), 0);
  x[3] ^= 1;
  EXPECT_FALSE(crypto::XOpen(out, key, nonce, Bytes(x, sizeof x), Str("mac1")));
}

// The transport AEAD must put exactly libsodium's IETF ChaCha20-Poly1305 bytes on the
// wire (an independent implementation), across block boundaries and with or without
// associated data, and must open what libsodium sealed.
TEST(WireguardCrypto, AeadMatchesLibsodiumByteForByte) {
  ASSERT_TRUE(crypto::Init());
  crypto::Key key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0xa0 + i * 3);
  struct Case {
    size_t len;
    uint64_t counter;
    const char* ad;
  };
  const Case cases[] = {{0, 0, ""},
                        {0, 7, "hash"},
                        {1, 1, ""},
                        {63, 2, "ad"},
                        {64, 3, ""},
                        {65, 0x0102030405060708ull, ""},
                        {1420, 99, ""},
                        {1436, 1ull << 40, "x"},
                        {16, 0, "a longer ad of 32 bytes........"},
                        {800, 5, ""},
                        {1024, 9, "a longer ad of 32 bytes........"},
                        {3000, 12, "ad"}};
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("len " + std::to_string(c.len) + " counter " + std::to_string(c.counter));
    // Runs of packets under one key, then a key change: both ways of loading a key.
    if (index++ % 3 == 2) key[0] ^= 0x5a;
    std::vector<uint8_t> plain(c.len);
    for (size_t i = 0; i < c.len; ++i) plain[i] = static_cast<uint8_t>(i * 13 + 5);
    uint8_t nonce[12] = {};
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(c.counter >> (8 * i));
    Bytes ad = Str(c.ad);

    std::vector<uint8_t> want(c.len + 16);
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(want.data(), want.data() + c.len, nullptr,
                                                       plain.data(), c.len, ad.data(), ad.size(), nullptr,
                                                       nonce, key.data());
    std::vector<uint8_t> got(c.len + 16);
    std::copy(plain.begin(), plain.end(), got.begin());
    crypto::Seal(got.data(), key, c.counter, Bytes(got.data(), c.len), ad);  // in place
    EXPECT_EQ(Hex(Bytes(got)), Hex(Bytes(want)));

    std::vector<uint8_t> opened(c.len);
    ASSERT_TRUE(crypto::Open(opened.data(), key, c.counter, Bytes(want), ad));
    EXPECT_EQ(opened, plain);

    // A broken tag is refused and leaves no plaintext behind.
    std::vector<uint8_t> forged = want;
    forged.back() ^= 0x80;
    if (c.len > 0) {
      ASSERT_FALSE(crypto::Open(forged.data(), key, c.counter, Bytes(forged), ad));
      EXPECT_EQ(std::vector<uint8_t>(forged.begin(), forged.begin() + c.len), std::vector<uint8_t>(c.len, 0));
    } else {
      EXPECT_FALSE(crypto::Open(opened.data(), key, c.counter, Bytes(forged), ad));
    }
  }
}

TEST(WireguardCrypto, Tai64nIsBigEndianFromTaiBaseAndOrdered) {
  Tai64n t = MakeTai64n(int64_t{1} * 1'000'000'000 + 999'999'999);
  // 0x400000000000000a + 1 seconds.
  EXPECT_EQ(Hex(Bytes(t.data(), 8)), "400000000000000b");
  // Nanoseconds lose their low 24 bits.
  uint32_t nanos = uint32_t(t[8]) << 24 | uint32_t(t[9]) << 16 | uint32_t(t[10]) << 8 | t[11];
  EXPECT_EQ(nanos, 999'999'999u & ~0xffffffu);
  EXPECT_TRUE(Tai64nAfter(MakeTai64n(2'000'000'000), t));
  EXPECT_FALSE(Tai64nAfter(t, t));
}

struct Pair {
  Identity a, b;
  Handshake a_hs, b_hs;  // a's view of b, b's view of a
  Pair() {
    crypto::Key ka, kb, pub;
    crypto::GenerateKeypair(ka, pub);
    crypto::GenerateKeypair(kb, pub);
    a.Set(ka);
    b.Set(kb);
    a_hs.remote_static = b.public_key;
    b_hs.remote_static = a.public_key;
    a_hs.Precompute(a);
    b_hs.Precompute(b);
  }
};

TEST(WireguardNoise, BothSidesDeriveMatchingTransportKeys) {
  Pair p;
  crypto::Key psk = Counting();
  p.a_hs.preshared_key = psk;
  p.b_hs.preshared_key = psk;
  uint8_t init[kInitiationSize], resp[kResponseSize];
  ASSERT_TRUE(CreateInitiation(p.a, p.a_hs, MakeTai64n(1'000'000'000'000), 7, init));
  InitiationScratch s;
  ASSERT_TRUE(OpenInitiation(p.b, init, s));
  EXPECT_EQ(s.remote_static, p.a.public_key);
  ASSERT_EQ(FinishInitiation(p.b_hs, s, init, kSecond, kSecond / 50), ConsumeResult::kOk);
  EXPECT_EQ(p.b_hs.remote_index, 7u);
  ASSERT_TRUE(CreateResponse(p.b_hs, 9, resp));
  ASSERT_TRUE(ConsumeResponse(p.a, p.a_hs, resp));
  EXPECT_EQ(p.a_hs.remote_index, 9u);

  crypto::Key a_send, a_recv, b_send, b_recv;
  bool a_init = false, b_init = true;
  ASSERT_TRUE(DeriveKeys(p.a_hs, a_send, a_recv, a_init));
  ASSERT_TRUE(DeriveKeys(p.b_hs, b_send, b_recv, b_init));
  EXPECT_TRUE(a_init);
  EXPECT_FALSE(b_init);
  EXPECT_EQ(a_send, b_recv);
  EXPECT_EQ(a_recv, b_send);
  EXPECT_NE(a_send, a_recv);
  EXPECT_EQ(p.a_hs.state, Handshake::State::kZeroed);
}

TEST(WireguardNoise, MismatchedPresharedKeyFailsTheResponse) {
  Pair p;
  p.a_hs.preshared_key = Counting();
  uint8_t init[kInitiationSize], resp[kResponseSize];
  ASSERT_TRUE(CreateInitiation(p.a, p.a_hs, MakeTai64n(1'000'000'000'000), 1, init));
  InitiationScratch s;
  ASSERT_TRUE(OpenInitiation(p.b, init, s));
  ASSERT_EQ(FinishInitiation(p.b_hs, s, init, kSecond, 0), ConsumeResult::kOk);
  ASSERT_TRUE(CreateResponse(p.b_hs, 2, resp));
  EXPECT_FALSE(ConsumeResponse(p.a, p.a_hs, resp));
  EXPECT_EQ(p.a_hs.state, Handshake::State::kInitiationCreated);
}

TEST(WireguardNoise, ReplayedOrFloodedInitiationsAreRefused) {
  Pair p;
  uint8_t first[kInitiationSize], second[kInitiationSize];
  ASSERT_TRUE(CreateInitiation(p.a, p.a_hs, MakeTai64n(1'000 * kSecond), 1, first));
  {
    InitiationScratch s;
    ASSERT_TRUE(OpenInitiation(p.b, first, s));
    ASSERT_EQ(FinishInitiation(p.b_hs, s, first, 10 * kSecond, kSecond / 50), ConsumeResult::kOk);
  }
  {
    InitiationScratch s;  // the same message again
    ASSERT_TRUE(OpenInitiation(p.b, first, s));
    EXPECT_EQ(FinishInitiation(p.b_hs, s, first, 20 * kSecond, kSecond / 50), ConsumeResult::kReplay);
  }
  ASSERT_TRUE(CreateInitiation(p.a, p.a_hs, MakeTai64n(1'001 * kSecond), 2, second));
  {
    InitiationScratch s;  // newer, but within 20 ms of the last one consumed
    ASSERT_TRUE(OpenInitiation(p.b, second, s));
    EXPECT_EQ(FinishInitiation(p.b_hs, s, second, 10 * kSecond + kSecond / 100, kSecond / 50),
              ConsumeResult::kFlood);
  }
  {
    InitiationScratch s;
    ASSERT_TRUE(OpenInitiation(p.b, second, s));
    EXPECT_EQ(FinishInitiation(p.b_hs, s, second, 11 * kSecond, kSecond / 50), ConsumeResult::kOk);
  }
}

TEST(WireguardNoise, InitiationToAnotherKeyOrTamperedDoesNotOpen) {
  Pair p;
  uint8_t init[kInitiationSize];
  ASSERT_TRUE(CreateInitiation(p.a, p.a_hs, MakeTai64n(kSecond), 1, init));
  InitiationScratch s;
  EXPECT_FALSE(OpenInitiation(p.a, init, s));  // addressed to b, not a
  init[initiation::kStatic + 5] ^= 0x80;
  EXPECT_FALSE(OpenInitiation(p.b, init, s));
}

TEST(WireguardCookie, Mac1AndCookieRoundTrip) {
  Pair p;
  CookieChecker checker;  // b's side
  checker.Init(p.b.public_key);
  CookieGenerator gen;  // a's view of b
  gen.Init(p.b.public_key);
  uint8_t init[kInitiationSize];
  ASSERT_TRUE(CreateInitiation(p.a, p.a_hs, MakeTai64n(kSecond), 1, init));
  gen.AddMacs(init, sizeof init, kSecond);
  EXPECT_TRUE(checker.CheckMac1(init, sizeof init));
  Endpoint src;
  src.ip[15] = 1;
  src.port = 5;
  CookieSource source(src);
  EXPECT_FALSE(checker.CheckMac2(init, sizeof init, source, kSecond));  // no cookie yet

  uint8_t reply[kCookieReplySize];
  ASSERT_TRUE(checker.CreateReply(init, sizeof init, 1, source, kSecond, reply));
  ASSERT_TRUE(gen.ConsumeReply(reply, 2 * kSecond));
  gen.AddMacs(init, sizeof init, 3 * kSecond);
  EXPECT_TRUE(checker.CheckMac1(init, sizeof init));
  EXPECT_TRUE(checker.CheckMac2(init, sizeof init, source, 3 * kSecond));
  Endpoint other = src;
  other.port = 6;
  EXPECT_FALSE(checker.CheckMac2(init, sizeof init, CookieSource(other), 3 * kSecond));
  // A cookie older than two minutes is no longer sent.
  gen.AddMacs(init, sizeof init, 3 * kSecond + kCookieRefreshTimeNs);
  EXPECT_FALSE(checker.CheckMac2(init, sizeof init, source, 3 * kSecond));
  // A reply answers one MAC1: after stamping another message it no longer decrypts.
  uint8_t init2[kInitiationSize];
  ASSERT_TRUE(CreateInitiation(p.a, p.a_hs, MakeTai64n(2 * kSecond), 2, init2));
  gen.AddMacs(init2, sizeof init2, 4 * kSecond);
  EXPECT_FALSE(gen.ConsumeReply(reply, 4 * kSecond));
}

}  // namespace
}  // namespace quorval::wireguard
