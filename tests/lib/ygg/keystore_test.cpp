// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include "lib/ygg/icmpv6.h"
#include "lib/ygg/keystore.h"

namespace quorval::ygg {
namespace {

PublicKey Key(uint8_t seed) {
  PublicKey k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed * 31 + i * 7 + 1);
  return k;
}

TEST(YggKeyStoreTest, LearningAKeyReleasesWhatWaitedForItsAddressAndSubnet) {
  KeyStore ks;
  const PublicKey k = Key(1);
  const Address addr = AddrForKey(k);
  const Subnet subnet = SubnetForKey(k);
  EXPECT_FALSE(ks.ForAddress(addr));
  ks.HoldForAddress(addr, std::vector<uint8_t>{1});
  ks.HoldForAddress(addr, std::vector<uint8_t>{2});  // only the newest waits
  ks.HoldForSubnet(subnet, std::vector<uint8_t>{3});
  ks.HoldForAddress(AddrForKey(Key(2)), std::vector<uint8_t>{4});
  EXPECT_EQ(ks.held(), 3u);

  std::vector<std::vector<uint8_t>> release;
  auto owner = ks.Learn(k, &release);
  EXPECT_EQ(owner.address, addr);
  EXPECT_EQ(owner.subnet, subnet);
  ASSERT_EQ(release.size(), 2u);
  EXPECT_EQ(release[0], std::vector<uint8_t>{2});
  EXPECT_EQ(release[1], std::vector<uint8_t>{3});
  EXPECT_EQ(ks.held(), 1u);
  EXPECT_EQ(ks.ForAddress(addr), k);
  EXPECT_EQ(ks.ForSubnet(subnet), k);

  // A second notice releases nothing more.
  release.clear();
  ks.Learn(k, &release);
  EXPECT_TRUE(release.empty());
}

TEST(YggKeyStoreTest, EntriesAndHeldPacketsExpireWhenUnused) {
  KeyStore ks;
  const PublicKey k = Key(3);
  ks.Learn(k);
  ks.HoldForAddress(AddrForKey(Key(4)), std::vector<uint8_t>{9});
  const auto now = KeyStore::Clock::now();
  ks.Expire(now + std::chrono::seconds(119));
  EXPECT_EQ(ks.entries(), 1u);
  EXPECT_EQ(ks.held(), 1u);
  ks.Expire(now + std::chrono::seconds(121));
  EXPECT_EQ(ks.entries(), 0u);
  EXPECT_EQ(ks.held(), 0u);
  EXPECT_FALSE(ks.ForAddress(AddrForKey(k)));
}

TEST(YggKeyStoreTest, HeldPacketsAreBounded) {
  KeyStore ks;
  for (int i = 0; i < 3000; ++i) {
    Address a{};
    a[0] = 0x02;
    a[14] = static_cast<uint8_t>(i >> 8);
    a[15] = static_cast<uint8_t>(i);
    ks.HoldForAddress(a, std::vector<uint8_t>(100, 1));
  }
  EXPECT_EQ(ks.held(), KeyStore::kMaxBuffered);
}

TEST(YggIcmpv6Test, PacketTooBigAnswersTheSenderAndQuotesTheStart) {
  std::vector<uint8_t> big(2000, 0xab);
  big[0] = 0x60;
  for (int i = 0; i < 16; ++i) {
    big[8 + i] = static_cast<uint8_t>(0x02 + i);   // source
    big[24 + i] = static_cast<uint8_t>(0x20 + i);  // destination
  }
  auto ptb = MakePacketTooBig(big, 1280);
  ASSERT_EQ(ptb.size(), 40u + 8 + 512);
  EXPECT_EQ(ptb[0], 0x60);
  EXPECT_EQ(ptb[4] << 8 | ptb[5], 520);
  EXPECT_EQ(ptb[6], 58);
  EXPECT_EQ(ptb[7], 255);
  EXPECT_TRUE(std::equal(ptb.begin() + 8, ptb.begin() + 24, big.begin() + 24));
  EXPECT_TRUE(std::equal(ptb.begin() + 24, ptb.begin() + 40, big.begin() + 8));
  EXPECT_EQ(ptb[40], 2);
  EXPECT_EQ(ptb[41], 0);
  EXPECT_EQ(ptb[44] << 24 | ptb[45] << 16 | ptb[46] << 8 | ptb[47], 1280);
  EXPECT_TRUE(std::equal(ptb.begin() + 48, ptb.end(), big.begin()));
  // A correct checksum sums (with the pseudo-header) to zero.
  std::span<const uint8_t> msg(ptb.data() + 40, ptb.size() - 40);
  EXPECT_EQ(Icmpv6Checksum(std::span<const uint8_t, 16>(ptb.data() + 8, 16),
                           std::span<const uint8_t, 16>(ptb.data() + 24, 16), msg),
            0);

  std::vector<uint8_t> small(60, 0);
  small[0] = 0x60;
  EXPECT_EQ(MakePacketTooBig(small, 1280).size(), 40u + 8 + 60);
}

}  // namespace
}  // namespace quorval::ygg
