// SPDX-License-Identifier: GPL-3.0-or-later
// The Yggdrasil address rule: a node's Ed25519 key gives its 200::/7 address
// and its routed /64 (300::/8); an address or subnet gives back a partial key
// whose unknown bits are all ones, which is what lookups search for.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "lib/ygg/types/keys.h"

namespace quorval::ygg {

using Address = std::array<uint8_t, 16>;
using Subnet = std::array<uint8_t, 8>;

inline constexpr uint8_t kAddressPrefix = 0x02;  // node addresses
inline constexpr uint8_t kSubnetPrefix = 0x03;   // routed /64 subnets

Address AddrForKey(const PublicKey& key);
std::array<uint8_t, 8> SubnetForKey(const PublicKey& key);

inline bool IsNodeAddress(const uint8_t* ip16) { return ip16[0] == kAddressPrefix; }
inline bool IsNodeSubnet(const uint8_t* ip16) { return ip16[0] == kSubnetPrefix; }

// The key bits an address (or a subnet, padded with zeros) encodes, every other bit set.
PublicKey PartialKeyForAddress(const Address& addr);
PublicKey PartialKeyForSubnet(const Subnet& subnet);
// The key that Bloom filters and lookups use for a node: the partial key of its subnet.
PublicKey BloomTransform(const PublicKey& key);

}  // namespace quorval::ygg
