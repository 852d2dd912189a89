// SPDX-License-Identifier: GPL-3.0-or-later
// IP address, prefix and URI parsing.
#include <gtest/gtest.h>

#include "lib/base/ip.h"
#include "lib/base/uri.h"

namespace quorval {
namespace {

TEST(ParseAddr, IPv4DottedDecimalOnly) {
  for (std::string ok : {"0.0.0.0", "10.8.0.2", "255.255.255.255", "192.168.1.10"}) {
    auto a = ParseAddr(ok);
    ASSERT_TRUE(a) << ok;
    EXPECT_TRUE(a->Is4());
    EXPECT_EQ(a->ToString(), ok);
  }
  for (std::string bad : {"010.0.0.1", "10.08.0.1", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.4 ", "1..3.4",
                          "0x1.2.3.4", "1.2.3.4%eth0", "", "1.2.3.-4", "1.2.3.0004"}) {
    EXPECT_FALSE(ParseAddr(bad)) << bad;
  }
}

TEST(ParseAddr, IPv6Forms) {
  struct Case {
    std::string in, canonical;
  } cases[] = {
      {"::", "::"},
      {"::1", "::1"},
      {"200::1", "200::1"},
      {"3ff:ffff::1", "3ff:ffff::1"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"1::", "1::"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
      {"64:ff9b::1.2.3.4", "64:ff9b::102:304"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
  };
  for (const auto& c : cases) {
    auto a = ParseAddr(c.in);
    ASSERT_TRUE(a) << c.in;
    EXPECT_TRUE(a->Is6()) << c.in;
    EXPECT_EQ(a->ToString(), c.canonical);
  }
  for (std::string bad : {":", ":::", "1:::2", "1::2::3", "12345::1", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7::8",
                          "1:2:3:4:5:6:7", "fe80::1%", "::1.2.3", "::01.2.3.4", "1:2", "g::1", ":1::", "1::2:"}) {
    EXPECT_FALSE(ParseAddr(bad)) << bad;
  }
}

TEST(ParseAddr, ClassesLookThroughMapping) {
  auto mapped = ParseAddr("::ffff:10.0.0.1");
  EXPECT_TRUE(mapped->Is4In6());
  EXPECT_FALSE(mapped->Is4());
  EXPECT_TRUE(mapped->IsPrivate());
  EXPECT_TRUE(ParseAddr("127.0.0.53")->IsLoopback());
  EXPECT_TRUE(ParseAddr("0.0.0.0")->IsUnspecified());
  EXPECT_TRUE(ParseAddr("224.0.0.251")->IsMulticast());
  EXPECT_TRUE(ParseAddr("239.255.255.255")->IsMulticast());
  EXPECT_FALSE(ParseAddr("240.0.0.1")->IsMulticast());
  EXPECT_TRUE(ParseAddr("172.31.255.255")->IsPrivate());
  EXPECT_FALSE(ParseAddr("172.32.0.1")->IsPrivate());
  EXPECT_FALSE(ParseAddr("192.169.0.1")->IsPrivate());
  EXPECT_TRUE(ParseAddr("fd00::1")->IsPrivate());
  EXPECT_TRUE(ParseAddr("::1")->IsLoopback());
  EXPECT_TRUE(ParseAddr("ff02::1")->IsMulticast());
}

TEST(ParsePrefix, BitsAndZones) {
  auto p = ParsePrefix("10.8.0.2/32");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->bits, 32);
  EXPECT_EQ(p->addr.ToString(), "10.8.0.2");
  EXPECT_TRUE(ParsePrefix("200::/7")->Contains(*ParseAddr("3ff:ffff::1")));
  EXPECT_FALSE(ParsePrefix("200::/7")->Contains(*ParseAddr("400::1")));
  EXPECT_TRUE(ParsePrefix("10.0.0.0/8")->Contains(*ParseAddr("10.255.0.1")));
  EXPECT_FALSE(ParsePrefix("10.0.0.0/8")->Contains(*ParseAddr("::ffff:10.0.0.1")));
  for (std::string bad : {"10.8.0.2", "10.8.0.2/33", "10.8.0.2/032", "10.8.0.2/", "10.8.0.2/+8", "fe80::1%eth0/64",
                          "::/129", "10.8.0.2/3 ", "/8"}) {
    EXPECT_FALSE(ParsePrefix(bad)) << bad;
  }
  EXPECT_EQ(ParsePrefix("::ffff:1.2.3.4/128")->bits, 128);
}

TEST(ParseUri, Pieces) {
  auto u = ParseUri("TLS://user@host.example:443/p/a?key=1&x=2#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "TLS");
  EXPECT_EQ(u->userinfo.value_or("?"), "user");
  EXPECT_EQ(u->host, "host.example");
  EXPECT_EQ(u->port, "443");
  EXPECT_EQ(u->path, "/p/a");
  EXPECT_EQ(u->query.value_or("?"), "key=1&x=2");
  EXPECT_EQ(u->fragment.value_or("?"), "frag");

  auto v6 = ParseUri("quic://[200::1]:1234");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "200::1");
  EXPECT_EQ(v6->port, "1234");
  EXPECT_FALSE(v6->userinfo);
  EXPECT_FALSE(v6->fragment);

  auto zone = ParseUri("tcp://[fe80::1%25eth0]:1");
  ASSERT_TRUE(zone);
  EXPECT_EQ(zone->host, "fe80::1%25eth0");

  auto noport = ParseUri("tcp://host");
  ASSERT_TRUE(noport);
  EXPECT_EQ(noport->port, "");
  auto empty_port = ParseUri("tcp://host:");
  ASSERT_TRUE(empty_port);
  EXPECT_EQ(empty_port->port, "");
  auto empty_host = ParseUri("tcp://:1");
  ASSERT_TRUE(empty_host);
  EXPECT_EQ(empty_host->host, "");
  EXPECT_TRUE(ParseUri("tcp://@host:1")->userinfo);
  // Escapes in a host name: bytes of a non-ASCII name, or "%25"; elsewhere anything.
  for (std::string good : {"tcp://caf%C3%A9.example:1", "tcp://a%25b:1", "tcp://h:1/%00?x=%00"}) {
    EXPECT_TRUE(ParseUri(good)) << good;
  }
}

TEST(ParseUri, Rejects) {
  for (std::string bad :
       {"tcp://host:1a", "tcp://host:-1", "tcp://ho st:1", "tcp://[200::1", "tcp://[200::1]x:1",
        "tcp://[1.2.3.4]:1", "tcp://[zz::1]:1", "://host:1", "1tcp://host:1", "host", "tcp://host:1\n",
        "tcp://a:b:1", "tcp://h\x7f:1", "tcp://[fe80::1%eth0]:1", "tls://ho%00st:1", "tcp://h%41:1",
        "tcp://h%2f:1", "tcp://h%7F:1"}) {
    EXPECT_FALSE(ParseUri(bad)) << bad;
  }
}

}  // namespace
}  // namespace quorval
