// SPDX-License-Identifier: GPL-3.0-or-later
// IPv6/UDP datagrams built and read outside lwIP: the same bytes as an independent
// builder (whose packets lwIP accepts), and every shape the short path must leave
// to lwIP.
#include <gtest/gtest.h>

#include <random>

#include "core/overlay/udp_wire.h"
#include "tests/core/overlay/pipes.h"

namespace quorval::overlay {
namespace {

using testing::Addr6;
using testing::BuildUDP6;
using testing::Packet;

const IPv6Addr kOurs = Addr6("200:1234::2");
const IPv6Addr kPeer = Addr6("201:abcd::1");

Packet randomPayload(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Packet p(n);
  for (auto& b : p) b = static_cast<uint8_t>(rng());
  return p;
}

Packet built(std::span<const uint8_t> payload, uint8_t hop_limit = 64) {
  Packet p(kUdp6HeadersSize + payload.size());
  std::copy(payload.begin(), payload.end(), p.begin() + kUdp6HeadersSize);
  WriteUdp6Headers(p, kPeer, 51820, kOurs, 40000, hop_limit);
  return p;
}

TEST(UdpWire, SameBytesAsTheReferenceBuilderAndReadBack) {
  // Odd and even lengths, every tail of the eight-byte loop, and WireGuard's sizes.
  for (size_t n : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 32, 148, 1199, 1200, 1420, 1432, 9000, 65487}) {
    SCOPED_TRACE(n);
    const Packet payload = randomPayload(n, static_cast<unsigned>(n));
    const Packet ours = built(payload);
    EXPECT_EQ(ours, BuildUDP6(kPeer, 51820, kOurs, 40000, payload));
    auto d = ParseUdp6(ours, kOurs);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->src, kPeer);
    EXPECT_EQ(d->sport, 51820);
    EXPECT_EQ(d->dport, 40000);
    EXPECT_TRUE(std::equal(d->payload.begin(), d->payload.end(), payload.begin(), payload.end()));
  }
}

TEST(UdpWire, AllOnesSumIsSentAsFFFF) {
  // A payload chosen so that the one's-complement sum is all ones: the checksum
  // computes to zero, which UDP over IPv6 must send as 0xffff.
  Packet payload(2, 0);
  Packet p = built(payload);
  const uint16_t c = static_cast<uint16_t>((p[46] << 8) | p[47]);
  // Adding the checksum itself to the first payload word makes the sum all ones.
  payload[0] = static_cast<uint8_t>(c >> 8);
  payload[1] = static_cast<uint8_t>(c);
  p = built(payload);
  EXPECT_EQ(p[46], 0xff);
  EXPECT_EQ(p[47], 0xff);
  EXPECT_TRUE(ParseUdp6(p, kOurs));
}

TEST(UdpWire, ShapesLeftToTheStack) {
  const Packet good = built(randomPayload(100, 7));
  struct Case {
    const char* name;
    std::function<void(Packet&)> change;
  } cases[] = {
      {"a flipped payload bit", [](Packet& p) { p.back() ^= 1; }},
      {"a flipped source bit", [](Packet& p) { p[9] ^= 1; }},
      {"no checksum (not allowed over IPv6)", [](Packet& p) { p[46] = p[47] = 0; }},
      {"another destination", [](Packet& p) { p[39] ^= 1; }},
      {"a multicast source", [](Packet& p) { p[8] = 0xff; }},
      {"IPv4", [](Packet& p) { p[0] = 0x45; }},
      {"an extension header first", [](Packet& p) { p[6] = 0; }},
      {"IP length shorter than the packet", [](Packet& p) { p[5] -= 1; }},
      {"UDP length shorter than the segment", [](Packet& p) { p[45] -= 1; }},
      {"trailing bytes", [](Packet& p) { p.push_back(0); }},
      {"cut inside the UDP header", [](Packet& p) { p.resize(45); }},
  };
  ASSERT_TRUE(ParseUdp6(good, kOurs));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Packet p = good;
    c.change(p);
    EXPECT_FALSE(ParseUdp6(p, kOurs));
  }
}

}  // namespace
}  // namespace quorval::overlay
