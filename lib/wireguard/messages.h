// SPDX-License-Identifier: GPL-3.0-or-later
// Wire formats of the four message kinds: sizes, field offsets, little-endian access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quorval::wireguard {

inline constexpr uint32_t kMessageInitiation = 1;
inline constexpr uint32_t kMessageResponse = 2;
inline constexpr uint32_t kMessageCookieReply = 3;
inline constexpr uint32_t kMessageTransport = 4;

inline constexpr size_t kInitiationSize = 148;
inline constexpr size_t kResponseSize = 92;
inline constexpr size_t kCookieReplySize = 64;
inline constexpr size_t kTransportHeaderSize = 16;
inline constexpr size_t kKeepaliveSize = kTransportHeaderSize + 16;
inline constexpr size_t kMaxSegmentSize = 65535;
inline constexpr size_t kMaxContentSize = kMaxSegmentSize - kTransportHeaderSize - 16;
inline constexpr size_t kPaddingMultiple = 16;

// Handshake initiation.
namespace initiation {
inline constexpr size_t kSender = 4;
inline constexpr size_t kEphemeral = 8;
inline constexpr size_t kStatic = 40;     // 32 + 16
inline constexpr size_t kTimestamp = 88;  // 12 + 16
inline constexpr size_t kMac1 = 116;
inline constexpr size_t kMac2 = 132;
}  // namespace initiation

// Handshake response.
namespace response {
inline constexpr size_t kSender = 4;
inline constexpr size_t kReceiver = 8;
inline constexpr size_t kEphemeral = 12;
inline constexpr size_t kEmpty = 44;  // 0 + 16
inline constexpr size_t kMac1 = 60;
inline constexpr size_t kMac2 = 76;
}  // namespace response

// Cookie reply.
namespace cookie_reply {
inline constexpr size_t kReceiver = 4;
inline constexpr size_t kNonce = 8;
inline constexpr size_t kCookie = 32;  // 16 + 16
}  // namespace cookie_reply

// Transport data.
namespace transport {
inline constexpr size_t kReceiver = 4;
inline constexpr size_t kCounter = 8;
}  // namespace transport

inline uint32_t LoadLe32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t LoadLe64(const uint8_t* p) { return uint64_t(LoadLe32(p)) | uint64_t(LoadLe32(p + 4)) << 32; }
inline void StoreLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void StoreLe64(uint8_t* p, uint64_t v) {
  StoreLe32(p, static_cast<uint32_t>(v));
  StoreLe32(p + 4, static_cast<uint32_t>(v >> 32));
}

// Bytes of zero padding that bring a packet of `size` to a multiple of 16, never past the MTU.
inline size_t PaddingSize(size_t size, size_t mtu) {
  size_t last = size;
  if (mtu == 0) return ((last + kPaddingMultiple - 1) & ~(kPaddingMultiple - 1)) - last;
  if (last > mtu) last %= mtu;
  size_t padded = (last + kPaddingMultiple - 1) & ~(kPaddingMultiple - 1);
  if (padded > mtu) padded = mtu;
  return padded - last;
}

// On the way to a peer, consecutive datagrams of one flow and one size may be joined
// into a single large one (UDP generic receive offload). A TUN writer with UDP offload
// (yggdrasil-go's, on Linux 6.2 and later) joins as many as it has queued, 128 and more;
// wireguard-go (0.0.20231211 and later) reads joined datagrams two at a time into room
// for 128 and, when they hold more, fails the whole read: it loses those packets and
// stops receiving for a third of a second. Long runs of equal small packets (TCP
// acknowledgements) get there. So every kSizeBreakInterval-th transport packet carries
// one 16-byte block of padding more than it needs, which ends any such run: a larger
// datagram never joins a run of smaller ones. Receivers take the packet's length from
// its IP header and ignore the padding.
inline constexpr uint64_t kSizeBreakInterval = 32;
inline constexpr size_t kMaxPaddingSize = 2 * kPaddingMultiple - 1;

// The padding of a transport packet of `size` bytes (0: a keepalive) sent with `counter`:
// PaddingSize, plus the extra block on every kSizeBreakInterval-th counter where the MTU
// has room for it. Keepalives stay empty.
inline size_t TransportPaddingSize(size_t size, size_t mtu, uint64_t counter) {
  const size_t pad = PaddingSize(size, mtu);
  const bool breaks_run = counter % kSizeBreakInterval == kSizeBreakInterval - 1;
  if (size == 0 || !breaks_run || (mtu != 0 && size + pad + kPaddingMultiple > mtu)) return pad;
  return pad + kPaddingMultiple;
}

}  // namespace quorval::wireguard
