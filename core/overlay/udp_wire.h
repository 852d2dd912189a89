// SPDX-License-Identifier: GPL-3.0-or-later
// IPv6/UDP datagrams built and read without the IP stack, for the overlay's UDP
// sockets: they carry every WireGuard packet, and lwIP's core lock and per-packet
// processing cost more than building two headers. Only the
// plain shape is read here — no extension headers, lengths that agree, a valid
// checksum, addressed to us; anything else is left to lwIP, which handles it as before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/overlay/socket.h"

namespace quorval::overlay {

constexpr size_t kUdp6HeadersSize = 40 + 8;

// Fills packet[0, 48) with the IPv6 and UDP headers (checksum included) for the
// payload that already sits at packet[48, end).
void WriteUdp6Headers(std::span<uint8_t> packet, const IPv6Addr& src, uint16_t sport, const IPv6Addr& dst,
                      uint16_t dport, uint8_t hop_limit);
// The same headers for a payload kept elsewhere, so the datagram can go out in two
// pieces without copying the payload behind its headers.
void WriteUdp6HeadersFor(std::span<uint8_t, kUdp6HeadersSize> headers, std::span<const uint8_t> payload,
                         const IPv6Addr& src, uint16_t sport, const IPv6Addr& dst, uint16_t dport,
                         uint8_t hop_limit);

struct Udp6Datagram {
  IPv6Addr src{};
  uint16_t sport = 0;
  uint16_t dport = 0;
  std::span<const uint8_t> payload;
};

// The datagram in packet when it is plain IPv6/UDP to `local` with a valid checksum.
std::optional<Udp6Datagram> ParseUdp6(std::span<const uint8_t> packet, const IPv6Addr& local);

// The Internet checksum of a UDP segment (header and payload) over IPv6, as it goes
// in the header: never 0 (an all-zero result is sent as 0xffff).
uint16_t Udp6Checksum(const uint8_t* src, const uint8_t* dst, std::span<const uint8_t> segment);

}  // namespace quorval::overlay
