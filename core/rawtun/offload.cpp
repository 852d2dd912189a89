// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/rawtun/offload.h"

#include <cstring>

#include "lib/base/inet_checksum.h"

namespace quorval::rawtun {
namespace {

constexpr uint8_t kProtoTcp = 6;
constexpr uint8_t kTcpFin = 0x01;
constexpr uint8_t kTcpPsh = 0x08;
constexpr uint8_t kTcpAck = 0x10;
constexpr uint8_t kTcpCwr = 0x80;
constexpr size_t kTcpChecksumOffset = 16;

uint32_t Load32Be(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
void Store32Be(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

void SetIpChecksum(uint8_t* ip, size_t ip_len) {
  Store16Be(ip + 10, 0);
  Store16Be(ip + 10, static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(0, {ip, ip_len}))));
}

uint64_t TcpPseudoSum(const uint8_t* ip, size_t tcp_len) {
  return PseudoHeaderSum4(ip + 12, ip + 16, kProtoTcp, tcp_len);
}

}  // namespace

VnetHeader VnetHeader::Load(const uint8_t* p) {
  VnetHeader h;
  h.flags = p[0];
  h.gso_type = p[1];
  std::memcpy(&h.hdr_len, p + 2, 2);
  std::memcpy(&h.gso_size, p + 4, 2);
  std::memcpy(&h.csum_start, p + 6, 2);
  std::memcpy(&h.csum_offset, p + 8, 2);
  return h;
}

void VnetHeader::Store(uint8_t* p) const {
  p[0] = flags;
  p[1] = gso_type;
  std::memcpy(p + 2, &hdr_len, 2);
  std::memcpy(p + 4, &gso_size, 2);
  std::memcpy(p + 6, &csum_start, 2);
  std::memcpy(p + 8, &csum_offset, 2);
}

bool CompleteChecksum(std::span<uint8_t> packet, size_t start, size_t offset) {
  if (start > packet.size() || offset + 2 > packet.size() - start) return false;
  uint8_t* field = packet.data() + start + offset;
  // The field already holds the pseudo-header's sum, so it is summed with the rest.
  const uint16_t c = static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(0, packet.subspan(start))));
  Store16Be(field, c == 0 ? 0xffff : c);  // 0 means "no checksum" to UDP
  return true;
}

std::optional<Tcp4Layout> ParseTcp4(std::span<const uint8_t> packet) {
  if (packet.size() < 40 || (packet[0] >> 4) != 4 || packet[9] != kProtoTcp) return std::nullopt;
  const size_t ip_len = size_t{packet[0] & 0x0fu} * 4;
  if (ip_len < 20 || packet.size() < ip_len + 20) return std::nullopt;
  const size_t tcp_len = static_cast<size_t>(packet[ip_len + 12] >> 4) * 4;
  if (tcp_len < 20 || packet.size() < ip_len + tcp_len) return std::nullopt;
  return Tcp4Layout{ip_len, ip_len + tcp_len};
}

void FinishTcp4Segment(uint8_t* seg, const uint8_t* headers, const Tcp4Layout& layout, size_t payload_len,
                       size_t index, size_t gso_size, bool last) {
  if (seg != headers) std::memcpy(seg, headers, layout.header_len);
  uint8_t* ip = seg;
  Store16Be(ip + 2, static_cast<uint16_t>(layout.header_len + payload_len));
  // The kernel numbers a super-packet's segments from its first ID on.
  Store16Be(ip + 4, static_cast<uint16_t>(Load16Be(headers + 4) + index));
  SetIpChecksum(ip, layout.ip_len);

  uint8_t* tcp = seg + layout.ip_len;
  Store32Be(tcp + 4, static_cast<uint32_t>(Load32Be(headers + layout.ip_len + 4) + index * gso_size));
  uint8_t flags = headers[layout.ip_len + 13];
  if (!last) flags &= static_cast<uint8_t>(~(kTcpFin | kTcpPsh));
  if (index != 0) flags &= static_cast<uint8_t>(~kTcpCwr);
  tcp[13] = flags;
  const size_t tcp_len = layout.header_len - layout.ip_len + payload_len;
  Store16Be(tcp + kTcpChecksumOffset, 0);
  const uint64_t sum = ChecksumAdd(TcpPseudoSum(ip, tcp_len), {tcp, tcp_len});
  Store16Be(tcp + kTcpChecksumOffset, static_cast<uint16_t>(~ChecksumFold(sum)));
}

std::optional<Tcp4Segment> JoinableTcp4(std::span<const uint8_t> packet) {
  auto layout = ParseTcp4(packet);
  if (!layout || layout->ip_len != 20) return std::nullopt;
  const uint8_t* ip = packet.data();
  if (Load16Be(ip + 2) != packet.size()) return std::nullopt;
  // DF and nothing else: no fragments, and the IP IDs need not follow each other.
  if (Load16Be(ip + 6) != 0x4000) return std::nullopt;
  const uint8_t flags = ip[20 + 13];
  if ((flags & ~(kTcpAck | kTcpPsh)) != 0 || !(flags & kTcpAck)) return std::nullopt;
  if (Load16Be(ip + 20 + 18) != 0) return std::nullopt;  // an urgent pointer
  const size_t payload = packet.size() - layout->header_len;
  if (payload == 0) return std::nullopt;
  // Joined segments reach TCP as already checked, so each is checked here first.
  if (ChecksumFold(ChecksumAdd(0, {ip, 20})) != 0xffff) return std::nullopt;
  const size_t tcp_len = packet.size() - 20;
  if (ChecksumFold(ChecksumAdd(TcpPseudoSum(ip, tcp_len), packet.subspan(20))) != 0xffff) return std::nullopt;
  return Tcp4Segment{*layout, Load32Be(ip + 20 + 4), payload, (flags & kTcpPsh) != 0};
}

bool SameTcp4Flow(std::span<const uint8_t> a, std::span<const uint8_t> b, size_t header_len) {
  const uint8_t* x = a.data();
  const uint8_t* y = b.data();
  if (x[1] != y[1] || x[8] != y[8] || std::memcmp(x + 12, y + 12, 8) != 0) return false;  // TOS, TTL, addresses
  const uint8_t* tx = x + 20;
  const uint8_t* ty = y + 20;
  if (std::memcmp(tx, ty, 4) != 0 || std::memcmp(tx + 8, ty + 8, 5) != 0) return false;  // ports, ack, offset
  if ((tx[13] & ~kTcpPsh) != (ty[13] & ~kTcpPsh) || std::memcmp(tx + 14, ty + 14, 2) != 0) return false;
  if (std::memcmp(tx + 20, ty + 20, header_len - 40) != 0) return false;  // options, timestamps included
  return Load32Be(ty + 4) == Load32Be(tx + 4) + static_cast<uint32_t>(a.size() - header_len);
}

VnetHeader JoinTcp4(std::span<uint8_t> first, const Tcp4Layout& layout, size_t total_len, size_t gso_size,
                    bool psh) {
  uint8_t* ip = first.data();
  Store16Be(ip + 2, static_cast<uint16_t>(total_len));
  SetIpChecksum(ip, layout.ip_len);
  uint8_t* tcp = ip + layout.ip_len;
  if (psh) tcp[13] |= kTcpPsh;
  const size_t tcp_len = total_len - layout.ip_len;
  Store16Be(tcp + kTcpChecksumOffset, ChecksumFold(TcpPseudoSum(ip, tcp_len)));
  VnetHeader h;
  h.flags = kVnetNeedsChecksum;
  h.gso_type = kGsoTcp4;
  h.hdr_len = static_cast<uint16_t>(layout.header_len);
  h.gso_size = static_cast<uint16_t>(gso_size);
  h.csum_start = static_cast<uint16_t>(layout.ip_len);
  h.csum_offset = kTcpChecksumOffset;
  return h;
}

}  // namespace quorval::rawtun
