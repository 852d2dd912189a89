// SPDX-License-Identifier: GPL-3.0-or-later
// Bloom filter hashing and wire form against the published vectors.
#include "lib/ygg/network/bloom.h"

#include <gtest/gtest.h>

#include "lib/ygg/network/blooms.h"
#include "tests/lib/ygg/testing/test_util.h"

namespace quorval::ygg::network {
namespace {

using testing::Hex;
using testing::HexArray;
using testing::ToHex;

TEST(Bloom, HashesOfTheTransformedKey) {
  const PublicKey key = HexArray<32>("bdbacfd82240de3dcd123924cbb55256fb8dab08aa98e305528ab84f419e6efb");
  const PublicKey x = testing::SubnetTransform(key);
  EXPECT_EQ(ToHex(x), "bdbacfd82240ffffffffffffffffffffffffffffffffffffffffffffffffffff");
  auto a = Murmur3x64_128(x);
  std::vector<uint8_t> ext(x.begin(), x.end());
  ext.push_back(1);
  auto b = Murmur3x64_128(ext);
  EXPECT_EQ(a[0], 0xb28381f982a47d44ULL);
  EXPECT_EQ(a[1], 0x264f7be75d7ab9f9ULL);
  EXPECT_EQ(b[0], 0xad541b2a15ee304dULL);
  EXPECT_EQ(b[1], 0xb9a5923126b4a2aeULL);
  auto locs = BloomLocations(x);
  EXPECT_EQ(std::vector<uint32_t>(locs.begin(), locs.end()),
            (std::vector<uint32_t>{7492, 7335, 672, 2784, 7800, 1887, 3416, 3092}));

  const PublicKey rfc = HexArray<32>("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  auto locs2 = BloomLocations(testing::SubnetTransform(rfc));
  EXPECT_EQ(std::vector<uint32_t>(locs2.begin(), locs2.end()),
            (std::vector<uint32_t>{6145, 7261, 263, 7521, 5301, 3689, 4883, 6677}));
}

TEST(Bloom, FrameOfOneKey) {
  Bloom b;
  b.Add(testing::SubnetTransform(
      HexArray<32>("bdbacfd82240de3dcd123924cbb55256fb8dab08aa98e305528ab84f419e6efb")));
  const Packet frame = BloomFrame(b);
  EXPECT_EQ(ToHex(frame.span()),
            "6105"
            "ffdffffbffef7bffffffffffffffdbbf"
            "00000000000000000000000000000000"
            "0000000100000000000000008000000000000001000000000000000000100000"
            "0000000001000000000000800000000000000000000000100100000000000000");
  Bloom back;
  ASSERT_TRUE(Bloom::Decode(frame.span().subspan(2), back));
  EXPECT_EQ(back, b);
}

TEST(Bloom, EmptyAndFullFilters) {
  EXPECT_EQ(ToHex(BloomFrame(Bloom{}).span()), "2105" + std::string(32, 'f') + std::string(32, '0'));
  Bloom full;
  full.words().fill(~uint64_t{0});
  std::vector<uint8_t> body;
  full.Encode(body);
  EXPECT_EQ(ToHex(body), std::string(32, '0') + std::string(32, 'f'));
  Bloom back;
  ASSERT_TRUE(Bloom::Decode(body, back));
  EXPECT_EQ(back, full);
}

TEST(Bloom, DecodeIsStrict) {
  Bloom b;
  auto ok = Hex(std::string(32, 'f') + std::string(32, '0'));
  ASSERT_TRUE(Bloom::Decode(ok, b));
  auto both = ok;
  both[16] = 0x80;  // word 0 flagged all-zero and all-one
  EXPECT_FALSE(Bloom::Decode(both, b));
  auto trailing = ok;
  trailing.push_back(0);
  EXPECT_FALSE(Bloom::Decode(trailing, b));
  auto missing = ok;
  missing[0] = 0x7f;  // word 0 carried, but no bytes for it
  EXPECT_FALSE(Bloom::Decode(missing, b));
  EXPECT_FALSE(Bloom::Decode(std::span(ok).first(31), b));
}

TEST(Bloom, MembershipAndMerge) {
  Bloom a, b;
  PublicKey k1{}, k2{};
  k1[0] = 1;
  k2[0] = 2;
  a.Add(k1);
  b.Add(k2);
  EXPECT_TRUE(a.Test(k1));
  EXPECT_FALSE(a.Test(k2));
  a.Merge(b);
  EXPECT_TRUE(a.Test(k1));
  EXPECT_TRUE(a.Test(k2));
}

}  // namespace
}  // namespace quorval::ygg::network
