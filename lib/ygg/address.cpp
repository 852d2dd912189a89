// SPDX-License-Identifier: GPL-3.0-or-later
#include "lib/ygg/address.h"

namespace quorval::ygg {
namespace {

inline int BitAt(const uint8_t* bytes, int i) { return (bytes[i / 8] >> (7 - i % 8)) & 1; }

}  // namespace

Address AddrForKey(const PublicKey& key) {
  // Work on the inverted key: its leading ones are the key's leading zeros.
  PublicKey inv;
  for (size_t i = 0; i < inv.size(); ++i) inv[i] = static_cast<uint8_t>(~key[i]);
  const int total = static_cast<int>(inv.size()) * 8;
  int i = 0;
  uint8_t ones = 0;  // one byte on the wire; wraps like the reference for an all-zero key
  while (i < total && BitAt(inv.data(), i) == 1) {
    ++ones;
    ++i;
  }
  ++i;  // the first zero bit ends the count and is not encoded

  Address addr{};
  addr[0] = kAddressPrefix;
  addr[1] = ones;
  size_t out = 2;
  uint8_t acc = 0;
  int nbits = 0;
  for (; i < total && out < addr.size(); ++i) {
    acc = static_cast<uint8_t>((acc << 1) | BitAt(inv.data(), i));
    if (++nbits == 8) {
      addr[out++] = acc;
      acc = 0;
      nbits = 0;
    }
  }
  return addr;
}

std::array<uint8_t, 8> SubnetForKey(const PublicKey& key) {
  Address addr = AddrForKey(key);
  std::array<uint8_t, 8> subnet;
  for (size_t i = 0; i < subnet.size(); ++i) subnet[i] = addr[i];
  subnet[0] = kSubnetPrefix;
  return subnet;
}

PublicKey PartialKeyForAddress(const Address& addr) {
  PublicKey key{};
  const int ones = addr[1];
  for (int i = 0; i < ones; ++i) key[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  // Key bit ones+1 onwards comes from the address bits after its two prefix bytes.
  const int key_bits = static_cast<int>(key.size()) * 8;
  int k = ones + 1;
  for (int a = 16; a < static_cast<int>(addr.size()) * 8 && k < key_bits; ++a, ++k) {
    if (BitAt(addr.data(), a)) key[k / 8] |= static_cast<uint8_t>(0x80 >> (k % 8));
  }
  for (auto& b : key) b = static_cast<uint8_t>(~b);
  return key;
}

PublicKey PartialKeyForSubnet(const Subnet& subnet) {
  Address addr{};
  for (size_t i = 0; i < subnet.size(); ++i) addr[i] = subnet[i];
  return PartialKeyForAddress(addr);
}

PublicKey BloomTransform(const PublicKey& key) { return PartialKeyForSubnet(SubnetForKey(key)); }

}  // namespace quorval::ygg
