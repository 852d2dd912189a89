// SPDX-License-Identifier: GPL-3.0-or-later
#include "lib/wireguard/allowed_ips.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "lib/wireguard/endpoint.h"
#include "lib/wireguard/messages.h"

namespace quorval::wireguard {
namespace {

Prefix P(const char* text) {
  auto p = Prefix::Parse(text);
  EXPECT_TRUE(p.has_value()) << text;
  return p.value_or(Prefix{});
}

int Find(const AllowedIps<int>& t, const char* ip) {
  std::array<uint8_t, 16> a;
  bool v6;
  EXPECT_TRUE(ParseIp(ip, a, v6)) << ip;
  return t.Lookup(a.data(), v6);
}

std::vector<std::string> Entries(const AllowedIps<int>& t, int v) {
  std::vector<std::string> out;
  t.EntriesFor(v, [&](const Prefix& p) { out.push_back(p.ToString()); });
  return out;
}

TEST(WireguardAllowedIps, PrefixParsingMasksAndRejectsJunk) {
  EXPECT_EQ(P("10.1.2.3/8").ToString(), "10.0.0.0/8");
  EXPECT_EQ(P("fd00::1:2/64").ToString(), "fd00::/64");
  EXPECT_EQ(P("0.0.0.0/0").ToString(), "0.0.0.0/0");
  EXPECT_EQ(P("::/0").ToString(), "::/0");
  for (const char* bad : {"10.0.0.1", "10.0.0.1/33", "fd00::/129", "10.0.0.1/", "/8", "10.0.0/8", "x/8",
                          "10.0.0.1/-1", "10.0.0.1/08", "fe80::1%eth0/64", "10.0.0.1/8 ", ""}) {
    EXPECT_FALSE(Prefix::Parse(bad).has_value()) << bad;
  }
}

TEST(WireguardAllowedIps, LongestPrefixWinsAcrossFamilies) {
  AllowedIps<int> t;
  t.Insert(P("0.0.0.0/0"), 1);
  t.Insert(P("10.0.0.0/8"), 2);
  t.Insert(P("10.1.0.0/16"), 3);
  t.Insert(P("10.1.2.3/32"), 4);
  t.Insert(P("192.168.0.0/24"), 5);
  t.Insert(P("::/0"), 6);
  t.Insert(P("fd00::/8"), 7);
  t.Insert(P("fd00:1::/32"), 8);
  EXPECT_EQ(Find(t, "10.1.2.3"), 4);
  EXPECT_EQ(Find(t, "10.1.2.4"), 3);
  EXPECT_EQ(Find(t, "10.2.0.1"), 2);
  EXPECT_EQ(Find(t, "11.0.0.1"), 1);
  EXPECT_EQ(Find(t, "192.168.0.77"), 5);
  EXPECT_EQ(Find(t, "192.168.1.77"), 1);
  EXPECT_EQ(Find(t, "fd00:1::5"), 8);
  EXPECT_EQ(Find(t, "fd00:2::5"), 7);
  EXPECT_EQ(Find(t, "2001:db8::1"), 6);
  EXPECT_EQ(Find(t, "::ffff:10.1.2.3"), 6);  // a mapped address is IPv6 here
}

TEST(WireguardAllowedIps, ReinsertMovesOwnerAndRemoveKeepsOthers) {
  AllowedIps<int> t;
  t.Insert(P("10.0.0.0/24"), 1);
  t.Insert(P("10.0.0.128/25"), 1);
  t.Insert(P("10.0.0.0/24"), 2);  // taken over by 2
  EXPECT_EQ(Find(t, "10.0.0.1"), 2);
  EXPECT_EQ(Find(t, "10.0.0.200"), 1);
  t.Remove(P("10.0.0.0/24"), 1);  // not 1's any more: nothing happens
  EXPECT_EQ(Find(t, "10.0.0.1"), 2);
  t.Remove(P("10.0.0.0/24"), 2);
  EXPECT_EQ(Find(t, "10.0.0.1"), 0);
  EXPECT_EQ(Find(t, "10.0.0.200"), 1);
  t.RemoveByValue(1);
  EXPECT_EQ(Find(t, "10.0.0.200"), 0);
  EXPECT_TRUE(Entries(t, 1).empty());
}

TEST(WireguardAllowedIps, EntriesAreListedPerOwnerInAddressOrder) {
  AllowedIps<int> t;
  t.Insert(P("fd00::/64"), 1);
  t.Insert(P("10.0.0.0/8"), 1);
  t.Insert(P("10.9.0.0/16"), 2);
  t.Insert(P("10.0.0.1/32"), 1);
  t.Insert(P("1.2.3.4/32"), 1);
  EXPECT_EQ(Entries(t, 1),
            (std::vector<std::string>{"1.2.3.4/32", "10.0.0.0/8", "10.0.0.1/32", "fd00::/64"}));
  EXPECT_EQ(Entries(t, 2), (std::vector<std::string>{"10.9.0.0/16"}));
}

// Against a brute-force table: random prefixes for many owners, random lookups and removals.
TEST(WireguardAllowedIps, AgreesWithLinearScanOnRandomTables) {
  std::mt19937 rng(12345);
  for (bool v6 : {false, true}) {
    AllowedIps<int> t;
    std::vector<std::pair<Prefix, int>> table;
    const unsigned bits = v6 ? 128 : 32;
    auto random_addr = [&](Prefix& p) {
      p.v6 = v6;
      for (unsigned i = 0; i < bits / 8; ++i) p.addr[i] = static_cast<uint8_t>(rng() % (i < 2 ? 4 : 256));
    };
    for (int i = 0; i < 3000; ++i) {
      Prefix p;
      random_addr(p);
      p.bits = static_cast<uint8_t>(rng() % (bits + 1));
      trie_detail::Mask(p.addr.data(), p.bits, bits);
      int owner = 1 + static_cast<int>(rng() % 64);
      t.Insert(p, owner);
      bool replaced = false;
      for (auto& e : table) {
        if (e.first == p) {
          e.second = owner;
          replaced = true;
        }
      }
      if (!replaced) table.emplace_back(p, owner);
      if (i % 7 == 0) {  // drop one owner's entry now and then
        auto& victim = table[rng() % table.size()];
        t.Remove(victim.first, victim.second);
        victim.second = 0;
      }
    }
    for (int i = 0; i < 5000; ++i) {
      Prefix q;
      random_addr(q);
      int want = 0, best = -1;
      for (auto& [p, owner] : table) {
        if (owner != 0 && p.bits > best &&
            trie_detail::CommonBits(p.addr.data(), q.addr.data(), p.bits) >= p.bits) {
          best = p.bits;
          want = owner;
        }
      }
      ASSERT_EQ(t.Lookup(q.addr.data(), v6), want) << q.ToString();
    }
  }
}

}  // namespace
}  // namespace quorval::wireguard

namespace quorval::wireguard {
namespace {

TEST(WireguardEndpoint, ParsesAndPrintsBothFamilies) {
  struct Case {
    const char* text;
    bool ok;
    const char* printed;
  };
  const Case cases[] = {
      {"192.0.2.1:51820", true, "192.0.2.1:51820"},
      {"[2001:db8::1]:1", true, "[2001:db8::1]:1"},
      {"[::ffff:192.0.2.1]:5", true, "192.0.2.1:5"},  // a mapped address is the IPv4 one
      {"192.0.2.1:0", false, ""},
      {"192.0.2.1:65536", false, ""},
      {"192.0.2.1", false, ""},
      {"2001:db8::1:51820", false, ""},
      {"[2001:db8::1]", false, ""},
      {"[192.0.2.1]:5", false, ""},
      {"[fe80::1%eth0]:5", false, ""},
      {"host.example:5", false, ""},
      {"192.0.2.1:+5", false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    Endpoint ep;
    EXPECT_EQ(ParseEndpoint(c.text, ep), c.ok) << c.text;
    if (c.ok) EXPECT_EQ(ToString(ep), c.printed) << c.text;
  }
}

TEST(WireguardPadding, PadsToSixteenButNeverPastTheMtu) {
  EXPECT_EQ(PaddingSize(0, 1420), 0u);
  EXPECT_EQ(PaddingSize(1, 1420), 15u);
  EXPECT_EQ(PaddingSize(16, 1420), 0u);
  EXPECT_EQ(PaddingSize(1400, 1420), 8u);   // 1408
  EXPECT_EQ(PaddingSize(1410, 1420), 10u);  // capped at 1420, not 1424
  EXPECT_EQ(PaddingSize(1420, 1420), 0u);
  EXPECT_EQ(PaddingSize(1421, 1420), 15u);  // past the MTU: the remainder is padded
  EXPECT_EQ(PaddingSize(17, 0), 15u);
}

// Every 32nd packet gets one block more where the MTU has room; keepalives never do.
TEST(WireguardPadding, EveryThirtySecondPacketIsOneBlockLonger) {
  struct Case {
    size_t size, mtu;
    uint64_t counter;
    size_t padding;
  };
  const Case cases[] =
      {
          {52, 1200, 0, 12},    {52, 1200, 30, 12}, {52, 1200, 31, 28},
          {52, 1200, 63, 28},   {52, 1200, 64, 12}, {64, 1200, 31, 16},
          {0, 1200, 31, 0},     {0, 1200, 0, 0},    {1180, 1200, 31, 20},  // 1184 + 16 = 1200: still fits
          {1190, 1200, 31, 10},                                            // no room for another block
          {1200, 1200, 31, 0},  {52, 0, 31, 28},
      };
  for (const Case& c : cases) {
    EXPECT_EQ(TransportPaddingSize(c.size, c.mtu, c.counter), c.padding)
        << c.size << " bytes, MTU " << c.mtu << ", counter " << c.counter;
    EXPECT_LE(TransportPaddingSize(c.size, c.mtu, c.counter), kMaxPaddingSize);
  }
}

}  // namespace
}  // namespace quorval::wireguard
