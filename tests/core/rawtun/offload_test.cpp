// SPDX-License-Identifier: GPL-3.0-or-later
// The adapter with TCP offloads, over a packet socket pair that plays the kernel's
// side of the TUN file: super-packets in, segments out; segments in, joined
// super-packets out. Checksums are checked here with a plain RFC 1071 sum of our own.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <vector>

#include "core/rawtun/device.h"
#include "core/rawtun/offload.h"

namespace quorval::rawtun {
namespace {

constexpr uint8_t kAck = 0x10, kPsh = 0x08, kFin = 0x01, kCwr = 0x80;
constexpr size_t kOffset = 16;  // the room WireGuard keeps in front of each packet

uint32_t Sum(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
  if (n & 1) sum += p[n - 1] << 8;
  return sum;
}
uint16_t Fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | p[2] << 8 | p[3]; }
void Put16(uint8_t* p, uint16_t v) {
  p[0] = v >> 8;
  p[1] = v & 0xff;
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, v >> 16);
  Put16(p + 2, v & 0xffff);
}
uint32_t PseudoSum(const uint8_t* ip, uint8_t proto, size_t len) {
  uint32_t s = Sum(ip + 12, 8);
  return s + proto + static_cast<uint32_t>(len);
}
bool IpChecksumOk(const uint8_t* ip) { return Fold(Sum(ip, 20)) == 0xffff; }
bool TcpChecksumOk(const uint8_t* ip, size_t total) {
  return Fold(Sum(ip + 20, total - 20, PseudoSum(ip, 6, total - 20))) == 0xffff;
}

struct Flow {
  uint8_t src[4] = {10, 1, 0, 2};
  uint8_t dst[4] = {10, 1, 0, 1};
  uint16_t sport = 40000, dport = 5201;
  size_t options = 12;  // timestamps, as Linux sends them
};

// A TCP/IPv4 packet with `payload` bytes counting up from `first`, valid checksums.
std::vector<uint8_t> Tcp(const Flow& f, uint32_t seq, size_t payload, uint8_t flags, uint8_t first = 0,
                         uint16_t id = 7) {
  const size_t tcp_len = 20 + f.options;
  std::vector<uint8_t> p(20 + tcp_len + payload, 0);
  uint8_t* ip = p.data();
  ip[0] = 0x45;
  Put16(ip + 2, static_cast<uint16_t>(p.size()));
  Put16(ip + 4, id);
  Put16(ip + 6, 0x4000);  // DF
  ip[8] = 64;
  ip[9] = 6;
  std::memcpy(ip + 12, f.src, 4);
  std::memcpy(ip + 16, f.dst, 4);
  Put16(ip + 10, static_cast<uint16_t>(~Fold(Sum(ip, 20))));
  uint8_t* tcp = ip + 20;
  Put16(tcp, f.sport);
  Put16(tcp + 2, f.dport);
  Put32(tcp + 4, seq);
  Put32(tcp + 8, 999);
  tcp[12] = static_cast<uint8_t>((tcp_len / 4) << 4);
  tcp[13] = flags;
  Put16(tcp + 14, 501);
  for (size_t i = 0; i < f.options; i += 4) Put32(tcp + 20 + i, i == 0 ? 0x0101080a : 0x11223344);
  for (size_t i = 0; i < payload; ++i) tcp[tcp_len + i] = static_cast<uint8_t>(first + i);
  Put16(tcp + 16, static_cast<uint16_t>(~Fold(Sum(tcp, tcp_len + payload, PseudoSum(ip, 6, tcp_len + payload)))));
  return p;
}

struct Pair {
  int ours = -1, theirs = -1;
  Pair() {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    ours = sv[0];
    theirs = sv[1];
  }
  ~Pair() { close(theirs); }
  File TakeFile() { return File(std::exchange(ours, -1), "tst0"); }
  // Sends a packet as the kernel would, behind its virtio-net header.
  void Send(const VnetHeader& h, const std::vector<uint8_t>& packet) {
    std::vector<uint8_t> msg(kVnetHeaderSize + packet.size());
    h.Store(msg.data());
    std::memcpy(msg.data() + kVnetHeaderSize, packet.data(), packet.size());
    ASSERT_EQ(send(theirs, msg.data(), msg.size(), 0), static_cast<ssize_t>(msg.size()));
  }
  // The next packet written by the adapter, with its header; nullopt when none is waiting.
  std::optional<std::pair<VnetHeader, std::vector<uint8_t>>> Next() {
    std::vector<uint8_t> msg(70000);
    ssize_t n = recv(theirs, msg.data(), msg.size(), MSG_DONTWAIT);
    if (n < static_cast<ssize_t>(kVnetHeaderSize)) return std::nullopt;
    return std::make_pair(VnetHeader::Load(msg.data()),
                          std::vector<uint8_t>(msg.begin() + kVnetHeaderSize, msg.begin() + n));
  }
};

// What the kernel hands over for a TSO send: one super-packet with the TCP checksum
// field holding only the pseudo-header's sum.
std::vector<uint8_t> SuperPacket(const Flow& f, uint32_t seq, size_t payload, uint8_t flags) {
  auto p = Tcp(f, seq, payload, flags);
  Put16(p.data() + 36, Fold(PseudoSum(p.data(), 6, p.size() - 20)));
  return p;
}
VnetHeader TsoHeader(size_t header_len, size_t gso_size) {
  VnetHeader h;
  h.flags = kVnetNeedsChecksum;
  h.gso_type = kGsoTcp4;
  h.hdr_len = static_cast<uint16_t>(header_len);
  h.gso_size = static_cast<uint16_t>(gso_size);
  h.csum_start = 20;
  h.csum_offset = 16;
  return h;
}

struct Buffers {
  std::vector<std::vector<uint8_t>> storage;
  std::vector<std::span<uint8_t>> spans;
  std::vector<size_t> sizes;
  explicit Buffers(size_t n, size_t each = 65536 + kOffset) : storage(n), spans(n), sizes(n) {
    for (size_t i = 0; i < n; ++i) {
      storage[i].assign(each, 0xee);
      spans[i] = storage[i];
    }
  }
  const uint8_t* Packet(size_t i) const { return storage[i].data() + kOffset; }
};

// Cutting super-packets: every shape comes out as the same valid segments, whether
// the payloads land in place (the layout of the last super-packet) or go through the
// adapter's own copy, and across calls when the buffers run out.
TEST(RawtunOffload, SuperPacketsComeOutAsValidSegmentsInOrder) {
  struct Case {
    const char* what;
    size_t options;    // TCP options bytes
    size_t gso_size;   // segment payload
    size_t payload;    // the super-packet's payload
    size_t buffers;    // given to each Read
    int super_packets;  // sent back to back
    int copied;         // of them, not read in place (the first of a new shape, or too few buffers)
  };
  const Case cases[] = {
      {"MTU-sized segments with timestamps", 12, 1148, 40000, 64, 3, 0},
      {"a short last segment", 12, 1148, 1148 * 5 + 17, 64, 2, 0},
      {"no TCP options", 0, 1160, 20000, 64, 2, 1},
      {"a smaller segment size (clamped MSS)", 12, 900, 30000, 64, 3, 1},
      {"a full 64 KB super-packet", 12, 1148, 65536 - 52, 64, 2, 0},
      {"fewer buffers than segments", 12, 1148, 20000, 4, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pair p;
    Device dev(p.TakeFile(), 1200, true);
    Flow f;
    f.options = c.options;
    const size_t header_len = 40 + c.options;
    uint32_t seq = 1000;
    for (int s = 0; s < c.super_packets; ++s) {
      p.Send(TsoHeader(header_len, c.gso_size), SuperPacket(f, seq, c.payload, kAck | kPsh | kCwr));
      seq += static_cast<uint32_t>(c.payload);
    }
    Buffers bufs(c.buffers);
    uint32_t want_seq = 1000;
    size_t in_packet = 0;  // payload bytes of the current super-packet seen so far
    int seen_super = 0;
    size_t segment = 0;
    while (seen_super < c.super_packets) {
      auto n = dev.Read(bufs.spans, bufs.sizes, kOffset);
      ASSERT_TRUE(n) << n.error().text();
      ASSERT_GT(*n, 0u);
      for (size_t i = 0; i < *n; ++i) {
        const uint8_t* ip = bufs.Packet(i);
        const size_t len = bufs.sizes[i];
        ASSERT_GE(len, header_len);
        const size_t pl = len - header_len;
        const bool last = in_packet + pl == c.payload;
        EXPECT_EQ(Get16(ip + 2), len) << "segment " << segment;
        EXPECT_TRUE(IpChecksumOk(ip)) << "segment " << segment;
        EXPECT_TRUE(TcpChecksumOk(ip, len)) << "segment " << segment;
        EXPECT_EQ(Get16(ip + 4), static_cast<uint16_t>(7 + in_packet / c.gso_size));
        EXPECT_EQ(Get32(ip + 24), want_seq);
        EXPECT_EQ(pl, last ? c.payload - in_packet : c.gso_size);
        const uint8_t flags = ip[20 + 13];
        EXPECT_EQ(flags & kPsh, last ? kPsh : 0) << "segment " << segment;
        EXPECT_EQ(flags & kCwr, in_packet == 0 ? kCwr : 0) << "segment " << segment;
        for (size_t b = 0; b < pl; ++b) {
          if (ip[header_len + b] != static_cast<uint8_t>(in_packet + b)) {
            ADD_FAILURE() << "segment " << segment << " payload byte " << b;
            break;
          }
        }
        EXPECT_EQ(bufs.storage[i][0], 0xee) << "the room in front was touched";
        want_seq += static_cast<uint32_t>(pl);
        in_packet += pl;
        ++segment;
        if (last) {
          ++seen_super;
          in_packet = 0;
        }
      }
    }
    EXPECT_EQ(dev.Offloads().super_packets, static_cast<uint64_t>(c.super_packets));
    EXPECT_EQ(dev.Offloads().super_packets_copied, static_cast<uint64_t>(c.copied));
    EXPECT_EQ(dev.Offloads().segments_cut, segment);
  }
}

// A plain packet whose checksum the kernel left to us comes out with it finished;
// one without gets through untouched.
TEST(RawtunOffload, PlainPacketsGetTheirChecksumFinished) {
  Pair p;
  Device dev(p.TakeFile(), 1200, true);
  Flow f;
  auto ack = Tcp(f, 5, 0, kAck);
  auto partial = ack;
  Put16(partial.data() + 36, Fold(PseudoSum(partial.data(), 6, partial.size() - 20)));
  VnetHeader needs;
  needs.flags = kVnetNeedsChecksum;
  needs.csum_start = 20;
  needs.csum_offset = 16;
  p.Send(needs, partial);
  p.Send(VnetHeader{}, ack);
  // A field outside the packet: dropped, not written past it.
  VnetHeader bad = needs;
  bad.csum_start = 60;
  p.Send(bad, partial);
  Buffers bufs(Device::kBatch, 2048);
  auto n = dev.Read(bufs.spans, bufs.sizes, kOffset);
  ASSERT_TRUE(n) << n.error().text();
  ASSERT_EQ(*n, 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(bufs.sizes[i], ack.size());
    EXPECT_EQ(std::memcmp(bufs.Packet(i), ack.data(), ack.size()), 0) << "packet " << i;
  }
}

// After super-packets of smaller segments (a clamped MSS), a plain packet of the full MTU
// still comes whole in its own buffer, though the read laid out room for a segment only.
TEST(RawtunOffload, APlainPacketLongerThanTheSegmentsComesWhole) {
  Pair p;
  Device dev(p.TakeFile(), 1200, true);
  Flow f;
  Buffers bufs(Device::kBatch);
  for (int i = 0; i < 2; ++i) {
    p.Send(TsoHeader(52, 900), SuperPacket(f, 1 + i * 9000u, 9000, kAck));
    auto n = dev.Read(bufs.spans, bufs.sizes, kOffset);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(*n, 10u);
  }
  EXPECT_EQ(dev.Offloads().super_packets_copied, 1u) << "the second of the same shape is read in place";
  auto big = Tcp(f, 99, 1200 - 52, kAck | kPsh);
  p.Send(VnetHeader{}, big);
  auto n = dev.Read(bufs.spans, bufs.sizes, kOffset);
  ASSERT_TRUE(n) << n.error().text();
  ASSERT_EQ(*n, 1u);
  ASSERT_EQ(bufs.sizes[0], big.size());
  EXPECT_EQ(std::memcmp(bufs.Packet(0), big.data(), big.size()), 0);
}

// Writing: a flow's consecutive full segments become one super-packet whose checksum
// the kernel finishes; everything that may not join goes alone, in its flow's order.
TEST(RawtunOffload, WritesJoinEachFlowsConsecutiveSegments) {
  Pair p;
  Device dev(p.TakeFile(), 1200, true);
  Flow a, b;
  b.sport = 40001;
  std::vector<std::vector<uint8_t>> batch;
  uint32_t seq = 100;
  for (int i = 0; i < 6; ++i, seq += 1148) batch.push_back(Tcp(a, seq, 1148, kAck, static_cast<uint8_t>(i)));
  batch.push_back(Tcp(b, 1, 0, kAck));                     // 6: another flow's bare ACK
  batch.push_back(Tcp(a, seq, 500, kAck | kPsh, 6));       // 7: a's short pushed last segment
  seq += 500;
  batch.push_back(Tcp(a, seq, 1148, kAck, 7));             // 8: after the push: a new super-packet
  batch.push_back(Tcp(a, seq + 1148, 1148, kAck, 8));      // 9
  auto corrupt = Tcp(a, seq + 2296, 1148, kAck, 9);        // 10: a bad checksum never joins
  corrupt[100] ^= 1;
  batch.push_back(corrupt);
  batch.push_back(Tcp(a, seq + 9999, 1148, kAck, 10));     // 11: a gap: a new super-packet
  std::vector<std::vector<uint8_t>> room;
  std::vector<std::span<uint8_t>> spans;
  for (auto& pkt : batch) {
    std::vector<uint8_t> r(kOffset, 0);
    r.insert(r.end(), pkt.begin(), pkt.end());
    room.push_back(std::move(r));
  }
  for (auto& r : room) spans.emplace_back(r);
  auto w = dev.Write(spans, kOffset);
  ASSERT_TRUE(w) << w.error().text();
  EXPECT_EQ(*w, batch.size());

  struct Want {
    std::vector<size_t> members;
    bool joined;
    uint8_t flags;
  };
  const Want wants[] = {
      {{0, 1, 2, 3, 4, 5, 7}, true, kVnetNeedsChecksum},
      {{6}, false, 0},  // no payload: nothing to join, left to the kernel to check
      {{8, 9}, true, kVnetNeedsChecksum},
      {{10}, false, 0},
      {{11}, false, kVnetDataValid},
  };
  for (const Want& want : wants) {
    auto got = p.Next();
    ASSERT_TRUE(got) << "missing the packet of member " << want.members[0];
    auto& [h, pkt] = *got;
    EXPECT_EQ(h.flags, want.flags) << "member " << want.members[0];
    const auto& first = batch[want.members[0]];
    if (!want.joined) {
      EXPECT_EQ(h.gso_type, kGsoNone);
      EXPECT_EQ(pkt, first);
      continue;
    }
    EXPECT_EQ(h.gso_type, kGsoTcp4);
    EXPECT_EQ(h.hdr_len, 52);
    EXPECT_EQ(h.gso_size, 1148);
    EXPECT_EQ(h.csum_start, 20);
    EXPECT_EQ(h.csum_offset, 16);
    // The joined packet: the first's headers, then every member's payload in order.
    std::vector<uint8_t> payload;
    bool psh = false;
    for (size_t m : want.members) {
      payload.insert(payload.end(), batch[m].begin() + 52, batch[m].end());
      psh = psh || (batch[m][33] & kPsh);
    }
    ASSERT_EQ(pkt.size(), 52 + payload.size());
    EXPECT_EQ(Get16(pkt.data() + 2), pkt.size());
    EXPECT_TRUE(IpChecksumOk(pkt.data()));
    EXPECT_EQ(Get32(pkt.data() + 24), Get32(first.data() + 24));
    EXPECT_EQ(pkt[33] & kPsh, psh ? kPsh : 0);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), pkt.begin() + 52));
    // Finished as the kernel finishes it, the checksum is valid for the whole packet.
    uint16_t c = static_cast<uint16_t>(~Fold(Sum(pkt.data() + 20, pkt.size() - 20)));
    Put16(pkt.data() + 36, c);
    EXPECT_TRUE(TcpChecksumOk(pkt.data(), pkt.size()));
  }
  EXPECT_FALSE(p.Next()) << "more packets than expected";
  EXPECT_EQ(dev.Offloads().joined_writes, 2u);
  EXPECT_EQ(dev.Offloads().segments_joined, 9u);
}

}  // namespace
}  // namespace quorval::rawtun
