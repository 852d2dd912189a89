// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/overlay/udp_wire.h"

#include <bit>
#include <cstring>

namespace quorval::overlay {
namespace {

constexpr uint8_t kNextHeaderUdp = 17;

// One's-complement sum of the bytes as 16-bit words in memory order, eight bytes at
// a time; the odd last byte counts as the high byte of a word padded with zero.
uint64_t AddWords(uint64_t sum, const uint8_t* p, size_t n) {
  auto add = [&sum](uint64_t v) {
    sum += v;
    sum += sum < v;  // end-around carry
  };
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    add(v);
  }
  if (n >= 4) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    add(v);
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    add(v);
    p += 2;
    n -= 2;
  }
  if (n == 1) {
    uint16_t v = 0;
    std::memcpy(&v, p, 1);
    add(v);
  }
  return sum;
}

// Folds the sum to 16 bits and turns it into the header's byte order.
uint16_t Fold(uint64_t sum) {
  sum = (sum & 0xffffffff) + (sum >> 32);
  sum = (sum & 0xffffffff) + (sum >> 32);
  sum = (sum & 0xffff) + (sum >> 16);
  sum = (sum & 0xffff) + (sum >> 16);
  auto v = static_cast<uint16_t>(sum);
  if constexpr (std::endian::native == std::endian::little) v = static_cast<uint16_t>((v >> 8) | (v << 8));
  return v;
}

uint64_t PseudoHeaderSum(const uint8_t* src, const uint8_t* dst, size_t length) {
  const uint8_t tail[8] = {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                           static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 0, 0, 0,
                           kNextHeaderUdp};
  uint64_t sum = AddWords(0, src, 16);
  sum = AddWords(sum, dst, 16);
  return AddWords(sum, tail, sizeof tail);
}

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

}  // namespace

uint16_t Udp6Checksum(const uint8_t* src, const uint8_t* dst, std::span<const uint8_t> segment) {
  const uint64_t sum = AddWords(PseudoHeaderSum(src, dst, segment.size()), segment.data(), segment.size());
  const auto c = static_cast<uint16_t>(~Fold(sum));
  return c == 0 ? 0xffff : c;
}

void WriteUdp6HeadersFor(std::span<uint8_t, kUdp6HeadersSize> headers, std::span<const uint8_t> payload,
                         const IPv6Addr& src, uint16_t sport, const IPv6Addr& dst, uint16_t dport,
                         uint8_t hop_limit) {
  const size_t segment = 8 + payload.size();
  uint8_t* ip = headers.data();
  ip[0] = 0x60;  // version 6, traffic class 0, flow label 0
  ip[1] = ip[2] = ip[3] = 0;
  Put16(ip + 4, static_cast<uint16_t>(segment));
  ip[6] = kNextHeaderUdp;
  ip[7] = hop_limit;
  std::memcpy(ip + 8, src.data(), 16);
  std::memcpy(ip + 24, dst.data(), 16);
  uint8_t* udp = ip + 40;
  Put16(udp, sport);
  Put16(udp + 2, dport);
  Put16(udp + 4, static_cast<uint16_t>(segment));
  Put16(udp + 6, 0);
  // The 8-byte header keeps the payload's words aligned, so the two sums add up.
  uint64_t sum = AddWords(PseudoHeaderSum(ip + 8, ip + 24, segment), udp, 8);
  sum = AddWords(sum, payload.data(), payload.size());
  const auto c = static_cast<uint16_t>(~Fold(sum));
  Put16(udp + 6, c == 0 ? 0xffff : c);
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
  if (Get16(packet.data() + 4) != segment || Get16(packet.data() + 44) != segment) return std::nullopt;
  if (std::memcmp(packet.data() + 24, local.data(), 16) != 0) return std::nullopt;
  if (packet[8] == 0xff) return std::nullopt;  // a multicast source: lwIP drops it
  const uint8_t* udp = packet.data() + 40;
  // A zero checksum is not allowed over IPv6; a valid one sums to all ones.
  if (Get16(udp + 6) == 0) return std::nullopt;
  const uint64_t sum = AddWords(PseudoHeaderSum(packet.data() + 8, packet.data() + 24, segment), udp, segment);
  if (Fold(sum) != 0xffff) return std::nullopt;
  Udp6Datagram d;
  std::memcpy(d.src.data(), packet.data() + 8, 16);
  d.sport = Get16(udp);
  d.dport = Get16(udp + 2);
  d.payload = packet.subspan(kUdp6HeadersSize);
  return d;
}

}  // namespace quorval::overlay
