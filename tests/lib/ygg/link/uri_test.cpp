// SPDX-License-Identifier: GPL-3.0-or-later
#include "lib/ygg/link/uri.h"

#include <gtest/gtest.h>

#include "lib/base/hex.h"

namespace quorval::ygg {
namespace {

TEST(YggUriTest, ParsesPeerUris) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    uint16_t port;
    const char* display;
  } cases[] = {
      {"tcp://1.2.3.4:80", "tcp", "1.2.3.4", 80, "tcp://1.2.3.4:80"},
      {"TLS://example.net:443?key=00", "tls", "example.net", 443, "tls://example.net:443"},
      {"tls://[2001:db8::1]:1234?password=a%20b", "tls", "2001:db8::1", 1234, "tls://[2001:db8::1]:1234"},
      {"tcp://[fe80::1%25eth0]:9", "tcp", "fe80::1%eth0", 9, "tcp://[fe80::1%eth0]:9"},
      {"quic://h:1#frag", "quic", "h", 1, "quic://h:1"},
      {"tcp://caf%C3%A9.example:7", "tcp", "caf\xc3\xa9.example", 7, "tcp://caf\xc3\xa9.example:7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = ParseLinkUri(c.text);
    ASSERT_TRUE(u) << u.error().text();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->Display(), c.display);
  }
  for (const char* bad :
       {"tcp//h:1", "tcp://h", "tcp://h:", "tcp://h:65536", "tcp://[::1:5", "tcp://::1:5", "tcp://:5",
        "tcp://u@h:5", "tcp://h:5?x=%zz", "tls://ho%00st:1", "tcp://h%2e:1", "tcp://h:5:6", "tcp://h:+5"}) {
    EXPECT_FALSE(ParseLinkUri(bad)) << bad;
  }
}

TEST(YggUriTest, LinkOptions) {
  const std::string key(64, 'a');
  auto u = ParseLinkUri("tls://example.net:1?key=" + key + "&key=" + std::string(64, 'B') +
                        "&priority=7&password=p%26w+x&maxbackoff=1m30s");
  ASSERT_TRUE(u);
  auto o = ParseLinkOptions(*u);
  ASSERT_TRUE(o) << o.error().text();
  ASSERT_EQ(o->pinned_keys.size(), 2u);
  EXPECT_EQ(HexEncode(o->pinned_keys[0]), key);
  EXPECT_EQ(HexEncode(o->pinned_keys[1]), std::string(64, 'b'));
  EXPECT_EQ(o->priority, 7);
  EXPECT_EQ(o->password, "p&w x");
  EXPECT_EQ(o->sni, "example.net");
  EXPECT_EQ(o->max_backoff, std::chrono::seconds(90));

  struct Sni {
    const char* uri;
    const char* sni;
  } snis[] = {
      {"tls://1.2.3.4:1", ""},
      {"tls://1.2.3.4:1?sni=name.example", "name.example"},
      {"tls://host.example:1?sni=5.6.7.8", "host.example"},
      {"tls://[::1]:1?sni=::2", ""},
  };
  for (const auto& s : snis) {
    auto o2 = ParseLinkOptions(*ParseLinkUri(s.uri));
    ASSERT_TRUE(o2);
    EXPECT_EQ(o2->sni, s.sni) << s.uri;
  }

  for (const char* bad : {"tcp://h:1?key=zz", "tcp://h:1?key=abcd", "tcp://h:1?priority=256",
                          "tcp://h:1?priority=-1", "tcp://h:1?maxbackoff=4s", "tcp://h:1?maxbackoff=5x"}) {
    auto ub = ParseLinkUri(bad);
    ASSERT_TRUE(ub) << bad;
    EXPECT_FALSE(ParseLinkOptions(*ub)) << bad;
  }
  auto long_pw = ParseLinkUri("tcp://h:1?password=" + std::string(65, 'p'));
  EXPECT_FALSE(ParseLinkOptions(*long_pw));
}

TEST(YggUriTest, GoDurations) {
  EXPECT_EQ(ParseGoDuration("5s"), std::chrono::seconds(5));
  EXPECT_EQ(ParseGoDuration("1h2m3s"), std::chrono::seconds(3723));
  EXPECT_EQ(ParseGoDuration("1.5h"), std::chrono::minutes(90));
  EXPECT_EQ(ParseGoDuration("250ms"), std::chrono::milliseconds(250));
  EXPECT_FALSE(ParseGoDuration("5"));
  EXPECT_FALSE(ParseGoDuration("s"));
  EXPECT_FALSE(ParseGoDuration(""));
}

}  // namespace
}  // namespace quorval::ygg
