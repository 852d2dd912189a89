// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/overlay/udp_wire.h"

#include <cstring>

#include "lib/base/inet_checksum.h"

namespace quorval::overlay {
namespace {

constexpr uint8_t kNextHeaderUdp = 17;

uint64_t PseudoHeaderSum(const uint8_t* src, const uint8_t* dst, size_t length) {
  return PseudoHeaderSum6(src, dst, kNextHeaderUdp, length);
}

}  // namespace

uint16_t Udp6Checksum(const uint8_t* src, const uint8_t* dst, std::span<const uint8_t> segment) {
  const uint64_t sum = ChecksumAdd(PseudoHeaderSum(src, dst, segment.size()), segment);
  const auto c = static_cast<uint16_t>(~ChecksumFold(sum));
  return c == 0 ? 0xffff : c;
}

void WriteUdp6HeadersFor(std::span<uint8_t, kUdp6HeadersSize> headers, std::span<const uint8_t> payload,
                         const IPv6Addr& src, uint16_t sport, const IPv6Addr& dst, uint16_t dport,
                         uint8_t hop_limit) {
  const size_t segment = 8 + payload.size();
  uint8_t* ip = headers.data();
  ip[0] = 0x60;  // version 6, traffic class 0, flow label 0
  ip[1] = ip[2] = ip[3] = 0;
  Store16Be(ip + 4, static_cast<uint16_t>(segment));
  ip[6] = kNextHeaderUdp;
  ip[7] = hop_limit;
  std::memcpy(ip + 8, src.data(), 16);
  std::memcpy(ip + 24, dst.data(), 16);
  uint8_t* udp = ip + 40;
  Store16Be(udp, sport);
  Store16Be(udp + 2, dport);
  Store16Be(udp + 4, static_cast<uint16_t>(segment));
  Store16Be(udp + 6, 0);
  // The 8-byte header keeps the payload's words aligned, so the two sums add up.
  uint64_t sum = ChecksumAdd(PseudoHeaderSum(ip + 8, ip + 24, segment), {udp, 8});
  sum = ChecksumAdd(sum, payload);
  const auto c = static_cast<uint16_t>(~ChecksumFold(sum));
  Store16Be(udp + 6, c == 0 ? 0xffff : c);
}

void WriteUdp6Headers(std::span<uint8_t> packet, const IPv6Addr& src, uint16_t sport, const IPv6Addr& dst,
                      uint16_t dport, uint8_t hop_limit) {
  WriteUdp6HeadersFor(packet.first<kUdp6HeadersSize>(), packet.subspan(kUdp6HeadersSize), src, sport, dst,
                      dport, hop_limit);
}

std::optional<Udp6Datagram> ParseUdp6(std::span<const uint8_t> packet, const IPv6Addr& local) {
  if (packet.size() < kUdp6HeadersSize || (packet[0] >> 4) != 6 || packet[6] != kNextHeaderUdp) {
    return std::nullopt;
  }
  const size_t segment = packet.size() - 40;
  if (Load16Be(packet.data() + 4) != segment || Load16Be(packet.data() + 44) != segment) return std::nullopt;
  if (std::memcmp(packet.data() + 24, local.data(), 16) != 0) return std::nullopt;
  if (packet[8] == 0xff) return std::nullopt;  // a multicast source: lwIP drops it
  const uint8_t* udp = packet.data() + 40;
  // A zero checksum is not allowed over IPv6; a valid one sums to all ones.
  if (Load16Be(udp + 6) == 0) return std::nullopt;
  const uint64_t sum = ChecksumAdd(PseudoHeaderSum(packet.data() + 8, packet.data() + 24, segment), {udp, segment});
  if (ChecksumFold(sum) != 0xffff) return std::nullopt;
  Udp6Datagram d;
  std::memcpy(d.src.data(), packet.data() + 8, 16);
  d.sport = Load16Be(udp);
  d.dport = Load16Be(udp + 2);
  d.payload = packet.subspan(kUdp6HeadersSize);
  return d;
}

}  // namespace quorval::overlay
