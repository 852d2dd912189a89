// SPDX-License-Identifier: GPL-3.0-or-later
// TCP offloads on a TUN opened with IFF_VNET_HDR: every packet read or written
// starts with a virtio-net header. Outbound, the kernel hands over TCP/IPv4
// super-packets of up to 64 KB (it skipped segmenting them) and leaves checksums
// for us to finish; we cut them into segments of the interface's MTU. Inbound,
// a batch's consecutive segments of one TCP flow go back as one super-packet, so
// the kernel's TCP takes one packet where it would take dozens. The kernel's
// per-packet work on quorval0 is most of the tunnel's cost without this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace quorval::rawtun {

// struct virtio_net_hdr: 10 bytes, fields in the host's byte order.
inline constexpr size_t kVnetHeaderSize = 10;
inline constexpr uint8_t kVnetNeedsChecksum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
inline constexpr uint8_t kVnetDataValid = 2;      // VIRTIO_NET_HDR_F_DATA_VALID
inline constexpr uint8_t kGsoNone = 0;
inline constexpr uint8_t kGsoTcp4 = 1;
inline constexpr uint8_t kGsoEcn = 0x80;

struct VnetHeader {
  uint8_t flags = 0;
  uint8_t gso_type = kGsoNone;
  uint16_t hdr_len = 0;
  uint16_t gso_size = 0;
  uint16_t csum_start = 0;
  uint16_t csum_offset = 0;

  static VnetHeader Load(const uint8_t* p);
  void Store(uint8_t* p) const;
};

// Finishes a checksum the kernel left to the device: the 16-bit field at
// start + offset holds the pseudo-header's sum, and the checksum covers
// packet[start, end). False when the field lies outside the packet.
bool CompleteChecksum(std::span<uint8_t> packet, size_t start, size_t offset);

// Where the headers of a TCP/IPv4 packet end.
struct Tcp4Layout {
  size_t ip_len = 0;      // the IPv4 header with its options
  size_t header_len = 0;  // IPv4 and TCP headers together
};
// The layout when packet starts with a whole IPv4 header and TCP header.
std::optional<Tcp4Layout> ParseTcp4(std::span<const uint8_t> packet);

// Makes seg[0, header_len + payload_len) segment `index` of a super-packet whose
// original headers are `headers` (copied in unless seg is headers itself) and whose
// payload for this segment already sits behind them: lengths, IP ID and header
// checksum, sequence number, the flags that belong to the first or last segment only,
// and the TCP checksum. Segment 0 shares its bytes with `headers`: finish it last.
void FinishTcp4Segment(uint8_t* seg, const uint8_t* headers, const Tcp4Layout& layout, size_t payload_len,
                       size_t index, size_t gso_size, bool last);

// How many segments a TCP payload of `payload` bytes makes at `gso_size` each.
inline size_t SegmentCount(size_t payload, size_t gso_size) {
  return gso_size == 0 ? 0 : (payload + gso_size - 1) / gso_size;
}

// The inbound side: what decides whether segments can travel as one.
struct Tcp4Segment {
  Tcp4Layout layout;
  uint32_t seq = 0;
  size_t payload_len = 0;
  bool psh = false;
};
// The segment when `packet` (exactly one IPv4 packet) is a plain data segment that
// may be joined: no IP options or fragments, DF set, only ACK and PSH among the
// flags, a payload, and valid IP and TCP checksums.
std::optional<Tcp4Segment> JoinableTcp4(std::span<const uint8_t> packet);
// Whether b may follow a in one super-packet: the same addresses, ports, TOS, TTL,
// acknowledgement, window and options, and b's sequence number where a's payload ends.
bool SameTcp4Flow(std::span<const uint8_t> a, std::span<const uint8_t> b, size_t header_len);

// Rewrites the first segment's headers for the super-packet of `total_len` bytes
// (headers included) that the joined payloads make, with PSH if any member had it,
// and the TCP checksum field holding the pseudo-header's sum (the kernel finishes it,
// VIRTIO_NET_HDR_F_NEEDS_CSUM). Returns the header to write in front of it.
VnetHeader JoinTcp4(std::span<uint8_t> first, const Tcp4Layout& layout, size_t total_len, size_t gso_size,
                    bool psh);

}  // namespace quorval::rawtun
