// SPDX-License-Identifier: GPL-3.0-or-later
#include "lib/base/aesgcm.h"

#include <gtest/gtest.h>

#include "lib/base/hex.h"
#include "lib/base/random.h"

namespace quorval {
namespace {

// Every test runs with the implementation chosen for this processor and with OpenSSL's.
class AesGcmTest : public ::testing::TestWithParam<AesGcm::Impl> {};

INSTANTIATE_TEST_SUITE_P(Impls, AesGcmTest, ::testing::Values(AesGcm::Impl::kBest, AesGcm::Impl::kOpenSSL),
                         [](const auto& info) {
                           return info.param == AesGcm::Impl::kBest ? "Best" : "OpenSSL";
                         });

// NIST GCM test vector (AES-256, 96-bit IV, with associated data).
TEST_P(AesGcmTest, KnownAnswer) {
  auto key = *HexDecode("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  auto iv = *HexDecode("cafebabefacedbaddecaf888");
  auto pt = *HexDecode(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aed"
      "f5aa0de6"
      "57ba637b39");
  std::string ad(reinterpret_cast<const char*>(HexDecode("feedfacedeadbeeffeedfacedeadbeefabaddad2")->data()),
                 20);
  auto c = AesGcm::New(key, GetParam());
  ASSERT_TRUE(c);
  std::array<uint8_t, 12> nonce;
  std::copy(iv.begin(), iv.end(), nonce.begin());
  auto box = c->Seal(nonce, pt, ad);
  ASSERT_TRUE(box);
  EXPECT_EQ(HexEncode(*box),
            "cafebabefacedbaddecaf888"
            "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838"
            "c5f61e6393ba"
            "7a0abcc9f662"
            "76fc6ece0f4e1768cddf8853bb2d551b");
  auto back = c->Open(*box, ad);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, pt);
}

TEST_P(AesGcmTest, AnyChangeFailsAuthentication) {
  std::array<uint8_t, 32> key;
  std::array<uint8_t, 12> nonce;
  MustRandomBytes(key);
  MustRandomBytes(nonce);
  auto c = *AesGcm::New(key, GetParam());
  std::vector<uint8_t> msg{'h', 'i'};
  auto box = *c.Seal(nonce, msg, "AD");
  for (size_t i = 0; i < box.size(); ++i) {
    auto bad = box;
    bad[i] ^= 0x01;
    auto r = c.Open(bad, "AD");
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error().text(), "cipher: message authentication failed");
  }
  EXPECT_FALSE(c.Open(box, "AE"));
  EXPECT_FALSE(c.Open(std::span(box).first(27), "AD"));
  auto empty = *c.Seal(nonce, {}, "AD");
  EXPECT_EQ(empty.size(), 28u);
  EXPECT_TRUE(c.Open(empty, "AD"));
  auto bare = *c.Seal(nonce, {}, "");
  EXPECT_TRUE(c.Open(bare, ""));
  EXPECT_FALSE(c.Open(bare, "AD"));
}

// A store or link sealed by one implementation opens with the other, at every length around the
// block size and with and without associated data.
TEST(AesGcm, ImplementationsMakeTheSameBoxes) {
  std::array<uint8_t, 32> key;
  MustRandomBytes(key);
  auto best = *AesGcm::New(key, AesGcm::Impl::kBest);
  auto openssl = *AesGcm::New(key, AesGcm::Impl::kOpenSSL);
  for (size_t len : {0, 1, 15, 16, 17, 31, 32, 33, 255, 4096, 46513}) {
    for (std::string ad : {"", "profiles"}) {
      std::array<uint8_t, 12> nonce;
      MustRandomBytes(nonce);
      std::vector<uint8_t> msg(len);
      MustRandomBytes(msg);
      auto a = *best.Seal(nonce, msg, ad);
      auto b = *openssl.Seal(nonce, msg, ad);
      ASSERT_EQ(a, b) << len << " " << ad;
      EXPECT_EQ(*openssl.Open(a, ad), msg);
      EXPECT_EQ(*best.Open(b, ad), msg);
    }
  }
}

}  // namespace
}  // namespace quorval
