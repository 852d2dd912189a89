// SPDX-License-Identifier: GPL-3.0-or-later
#include "lib/ygg/icmpv6.h"

#include <algorithm>
#include <cstring>

namespace quorval::ygg {
namespace {

uint32_t SumWords(uint32_t sum, std::span<const uint8_t> bytes) {
  size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) sum += static_cast<uint32_t>(bytes[i] << 8 | bytes[i + 1]);
  if (i < bytes.size()) sum += static_cast<uint32_t>(bytes[i] << 8);
  return sum;
}

}  // namespace

uint16_t Icmpv6Checksum(std::span<const uint8_t, 16> src, std::span<const uint8_t, 16> dst,
                        std::span<const uint8_t> message) {
  uint32_t sum = SumWords(0, src);
  sum = SumWords(sum, dst);
  const uint32_t len = static_cast<uint32_t>(message.size());
  sum += len >> 16;
  sum += len & 0xffff;
  sum += 58;  // next header: ICMPv6
  sum = SumWords(sum, message);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

std::vector<uint8_t> MakePacketTooBig(std::span<const uint8_t> offending, uint32_t mtu) {
  const size_t quote = std::min(offending.size(), kPacketTooBigQuote);
  const size_t icmp_len = 8 + quote;
  std::vector<uint8_t> pkt(kIpv6HeaderSize + icmp_len, 0);
  pkt[0] = 0x60;
  pkt[4] = static_cast<uint8_t>(icmp_len >> 8);
  pkt[5] = static_cast<uint8_t>(icmp_len);
  pkt[6] = 58;
  pkt[7] = 255;
  std::memcpy(pkt.data() + 8, offending.data() + 24, 16);   // from the address it was sent to
  std::memcpy(pkt.data() + 24, offending.data() + 8, 16);   // back to its sender
  uint8_t* icmp = pkt.data() + kIpv6HeaderSize;
  icmp[0] = 2;  // Packet Too Big
  icmp[1] = 0;
  icmp[4] = static_cast<uint8_t>(mtu >> 24);
  icmp[5] = static_cast<uint8_t>(mtu >> 16);
  icmp[6] = static_cast<uint8_t>(mtu >> 8);
  icmp[7] = static_cast<uint8_t>(mtu);
  std::memcpy(icmp + 8, offending.data(), quote);
  const uint16_t sum = Icmpv6Checksum(std::span<const uint8_t, 16>(pkt.data() + 8, 16),
                                      std::span<const uint8_t, 16>(pkt.data() + 24, 16),
                                      std::span<const uint8_t>(icmp, icmp_len));
  icmp[2] = static_cast<uint8_t>(sum >> 8);
  icmp[3] = static_cast<uint8_t>(sum);
  return pkt;
}

}  // namespace quorval::ygg
