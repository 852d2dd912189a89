// SPDX-License-Identifier: GPL-3.0-or-later
// ICMPv6 messages the packet pipe generates itself.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quorval::ygg {

inline constexpr size_t kIpv6HeaderSize = 40;
inline constexpr size_t kPacketTooBigQuote = 512;  // bytes of the offending packet quoted back

// Packet Too Big (type 2) answering `offending`, from its destination to its source, quoting its
// first 512 bytes and announcing `mtu`. `offending` must be an IPv6 packet of at least 40 bytes.
std::vector<uint8_t> MakePacketTooBig(std::span<const uint8_t> offending, uint32_t mtu);

// The ICMPv6 checksum of a message (checksum field included as it stands) between two addresses.
uint16_t Icmpv6Checksum(std::span<const uint8_t, 16> src, std::span<const uint8_t, 16> dst,
                        std::span<const uint8_t> message);

}  // namespace quorval::ygg
