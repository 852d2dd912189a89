// SPDX-License-Identifier: GPL-3.0-or-later
// The version handshake message against the bytes two real nodes exchanged.
#include "lib/ygg/link/meta.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "lib/ygg/core.h"
#include "tests/lib/ygg/fixtures.h"

namespace quorval::ygg {
namespace {

using testing::LoadFixture;
using testing::Unhex;
using testing::UnhexArray;

TEST(YggMetaTest, RecordedStreamsOpenWithOurEncodingAndVerify) {
  const auto link = LoadFixture("tcp-link.json");
  struct Dir {
    const char* stream;
    const char* sender;
  } dirs[] = {{"B_to_A", "B"}, {"A_to_B", "A"}};
  for (const auto& d : dirs) {
    SCOPED_TRACE(d.stream);
    const auto stream = Unhex(link["streams"][d.stream]["hex"]);
    ASSERT_GE(stream.size(), 123u);
    const std::vector<uint8_t> recorded(stream.begin(), stream.begin() + 123);
    ASSERT_EQ(link["streams"][d.stream]["frames"][0]["length"].get<int>(), 123);

    const auto& node = link["nodes"][d.sender];
    const PrivateKey sk = ExpandSeed(UnhexArray<32>(node["ed25519_seed"]));
    ASSERT_EQ(HexEncode(PublicKeyOf(sk)), node["ed25519_public_key"].get<std::string>());

    auto decoded = DecodeMeta(recorded, "");
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_TRUE(MetaCompatible(*decoded));
    EXPECT_EQ(decoded->major, 0);
    EXPECT_EQ(decoded->minor, 5);
    EXPECT_EQ(decoded->priority, 0);
    EXPECT_EQ(HexEncode(*decoded->key), node["ed25519_public_key"].get<std::string>());

    auto encoded = EncodeMeta(sk, 0, "");
    ASSERT_TRUE(encoded);
    EXPECT_EQ(HexEncode(*encoded), HexEncode(recorded));

    // The same message fails against a password the sender did not use.
    auto wrong = DecodeMeta(recorded, "secret");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().text(), "password does not match remote side");
  }
}

TEST(YggMetaTest, NotesVectorWithAndWithoutPassword) {
  const PrivateKey sk =
      ExpandSeed(UnhexArray<32>("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  auto plain = EncodeMeta(sk, 0, "");
  ASSERT_TRUE(plain);
  EXPECT_EQ(
      HexEncode(*plain),
      "6d657461007500000002000000010002000500020020d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f7"
      "07511a0003000100a5eb3ccac4c178021be3e979c264c88cc4ded8c0004f9a8312841188d4e290e190bf052e452667d59ccffb"
      "2319b9fdc6cc53b38b81f995d983815258f4110704");

  // With a password the signature covers BLAKE2b-512(key) keyed with it.
  auto keyed = EncodeMeta(sk, 7, "secret");
  ASSERT_TRUE(keyed);
  const auto h = Unhex(
      "082e2d4bd228effb89f2417c6b028d259e4edcb0347af38b769baaeb2b4b7bedb9c5e5f6fe9d4ab01cd9e909f000477468f557"
      "0509979045"
      "705e879466be24ef");
  const PublicKey pk = PublicKeyOf(sk);
  EXPECT_EQ(crypto_sign_verify_detached(keyed->data() + 59, h.data(), h.size(), pk.data()), 0);
  auto ok = DecodeMeta(*keyed, "secret");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->priority, 7);
  EXPECT_FALSE(DecodeMeta(*keyed, ""));
  EXPECT_FALSE(DecodeMeta(*keyed, "secreT"));
  EXPECT_FALSE(EncodeMeta(sk, 0, std::string(65, 'x')));
  EXPECT_TRUE(EncodeMeta(sk, 0, std::string(64, 'x')));
}

// The signature covers only the hash of the key, so TLVs can be rearranged and still verify.
std::vector<uint8_t> Build(const std::vector<uint8_t>& tlvs, const std::vector<uint8_t>& sig) {
  std::vector<uint8_t> out{'m', 'e', 't', 'a', 0, 0};
  out.insert(out.end(), tlvs.begin(), tlvs.end());
  out.insert(out.end(), sig.begin(), sig.end());
  const size_t len = out.size() - 6;
  out[4] = static_cast<uint8_t>(len >> 8);
  out[5] = static_cast<uint8_t>(len);
  return out;
}

TEST(YggMetaTest, MalformedMessagesAreRefused) {
  const PrivateKey sk = ExpandSeed(UnhexArray<32>(std::string(64, '1')));
  const auto good = *EncodeMeta(sk, 0, "");
  const std::vector<uint8_t> tlvs(good.begin() + 6, good.end() - 64);
  const std::vector<uint8_t> sig(good.end() - 64, good.end());
  auto with = [&](std::vector<uint8_t> extra_front, std::vector<uint8_t> extra_back) {
    std::vector<uint8_t> t = extra_front;
    t.insert(t.end(), tlvs.begin(), tlvs.end());
    t.insert(t.end(), extra_back.begin(), extra_back.end());
    return Build(t, sig);
  };
  std::vector<uint8_t> bad_magic = good;
  bad_magic[0] = 'M';
  std::vector<uint8_t> short_len = good;
  short_len[4] = 0;
  short_len[5] = 63;
  std::vector<uint8_t> bad_sig = good;
  bad_sig.back() ^= 1;
  std::vector<uint8_t> minor4 = good;
  minor4[17] = 4;

  struct Case {
    const char* name;
    std::vector<uint8_t> msg;
    bool decodes;
    bool compatible;
  } cases[] = {
      {"well formed", good, true, true},
      {"unknown field skipped", with({0x00, 0x09, 0x00, 0x03, 1, 2, 3}, {}), true, true},
      {"unknown empty field at the end", with({}, {0x12, 0x34, 0x00, 0x00}), true, true},
      {"bad magic", bad_magic, false, false},
      {"length below a signature", short_len, false, false},
      {"one trailing byte", with({}, {0x00}), false, false},
      {"three trailing bytes", with({}, {0x00, 0x04, 0x00}), false, false},
      {"field longer than the rest", with({}, {0x00, 0x09, 0x00, 0x20, 1}), false, false},
      {"major of three bytes", with({0x00, 0x00, 0x00, 0x03, 0, 0, 0}, {}), false, false},
      {"priority of two bytes", with({}, {0x00, 0x03, 0x00, 0x02, 0, 0}), false, false},
      {"key of 31 bytes",
       Build({0x00, 0x02, 0x00, 0x1f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
              0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
             sig),
       false, false},
      {"no key at all", Build({0x00, 0x00, 0x00, 0x02, 0, 0}, sig), false, false},
      {"signature flipped", bad_sig, false, false},
      {"minor version 4", minor4, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = DecodeMeta(c.msg, "");
    EXPECT_EQ(m.has_value(), c.decodes) << (m ? "" : m.error().text());
    if (m) {
      EXPECT_EQ(MetaCompatible(*m), c.compatible);
    }
  }
}

}  // namespace
}  // namespace quorval::ygg
