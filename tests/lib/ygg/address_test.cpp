// SPDX-License-Identifier: GPL-3.0-or-later
// Address rule against the addresses real yggdrasil-go 0.5 binaries printed.
#include "lib/ygg/address.h"

#include <gtest/gtest.h>

#include "lib/ygg/core.h"
#include "tests/lib/ygg/fixtures.h"

namespace quorval::ygg {
namespace {

using testing::LoadFixture;
using testing::UnhexArray;

TEST(YggAddressTest, ReproducesEveryRecordedVector) {
  const auto vectors = LoadFixture("vectors.json")["vectors"];
  ASSERT_EQ(vectors.size(), 8u);
  for (const auto& v : vectors) {
    SCOPED_TRACE(v["name"].get<std::string>());
    const auto seed = UnhexArray<32>(v["ed25519_seed"]);
    const PrivateKey sk = ExpandSeed(seed);
    EXPECT_EQ(HexEncode(sk), v["config_PrivateKey"].get<std::string>());
    const PublicKey pk = PublicKeyOf(sk);
    EXPECT_EQ(HexEncode(pk), v["from_binary"]["public_key"].get<std::string>());
    const Address addr = AddrForKey(pk);
    EXPECT_EQ(HexEncode(addr), v["address_hex"].get<std::string>());
    EXPECT_EQ(addr[1], v["leading_ones_count"].get<int>());
    EXPECT_EQ(HexEncode(SubnetForKey(pk)), v["subnet_hex"].get<std::string>());
    const auto& derived = v["derived_by_python"];
    EXPECT_EQ(HexEncode(PartialKeyForAddress(addr)), derived["partial_key_from_address"].get<std::string>());
    EXPECT_EQ(HexEncode(BloomTransform(pk)),
              derived["partial_key_from_subnet (bloom transform)"].get<std::string>());
  }
}

struct NotesVector {
  const char* key;
  const char* address;
  const char* subnet;
  const char* partial_from_address;
  const char* partial_from_subnet;
};

TEST(YggAddressTest, ProtocolNotesVectors) {
  const NotesVector cases[] = {
      {"bdbacfd82240de3dcd123924cbb55256fb8dab08aa98e305528ab84f419e6efb", "0200848a604fbb7e438465db8db66895",
       "0300848a604fbb7e", "bdbacfd82240de3dcd123924cbb57fffffffffffffffffffffffffffffffffff",
       "bdbacfd82240ffffffffffffffffffffffffffffffffffffffffffffffffffff"},
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "0200514acffcfa9dea90556802586d37",
       "0300514acffcfa9d", "d75a980182b10ab7d54bfed3c9647fffffffffffffffffffffffffffffffffff",
       "d75a980182b17fffffffffffffffffffffffffffffffffffffffffffffffffff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const auto key = UnhexArray<32>(c.key);
    const Address addr = AddrForKey(key);
    EXPECT_EQ(HexEncode(addr), c.address);
    const Subnet subnet = SubnetForKey(key);
    EXPECT_EQ(HexEncode(subnet), c.subnet);
    EXPECT_EQ(HexEncode(PartialKeyForAddress(addr)), c.partial_from_address);
    EXPECT_EQ(HexEncode(PartialKeyForSubnet(subnet)), c.partial_from_subnet);
    EXPECT_TRUE(IsNodeAddress(addr.data()));
    EXPECT_TRUE(IsNodeSubnet(subnet.data()));
  }
}

TEST(YggAddressTest, PartialKeyKeepsEveryEncodedBitAndSetsTheRest) {
  // A key with many leading zero bytes puts fewer of its bits in the address.
  PublicKey key{};
  key[0] = 0x00;
  key[1] = 0x00;
  key[2] = 0x0f;
  for (size_t i = 3; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 37);
  const Address addr = AddrForKey(key);
  EXPECT_EQ(addr[1], 20);  // 16 zero bits, then 0000 of 0x0f
  const PublicKey partial = PartialKeyForAddress(addr);
  // The address holds 112 bits after the marker: key bits 21..132 are copied, the rest are ones.
  for (int bit = 0; bit < 256; ++bit) {
    const int want = bit <= 20    ? (key[bit / 8] >> (7 - bit % 8)) & 1
                     : bit <= 132 ? (key[bit / 8] >> (7 - bit % 8)) & 1
                                  : 1;
    EXPECT_EQ((partial[bit / 8] >> (7 - bit % 8)) & 1, want) << "bit " << bit;
  }
  // Keys sharing a /64 share the transform; a different /64 does not.
  PublicKey other = key;
  other[31] ^= 1;
  EXPECT_EQ(BloomTransform(other), BloomTransform(key));
  other[4] ^= 0x80;
  EXPECT_NE(BloomTransform(other), BloomTransform(key));
}

}  // namespace
}  // namespace quorval::ygg
