// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/overlay/address.h"

#include <gtest/gtest.h>
#include <netdb.h>

namespace quorval::overlay {
namespace {

TEST(SplitHostPort, Accepted) {
  struct {
    const char* in;
    const char* host;
    const char* port;
  } cases[] = {{"[200::1]:22", "200::1", "22"}, {"1.2.3.4:80", "1.2.3.4", "80"}, {"host:ssh", "host", "ssh"},
               {":22", "", "22"},               {"[::1]:", "::1", ""}};
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().text();
    EXPECT_EQ(r->first, c.host) << c.in;
    EXPECT_EQ(r->second, c.port) << c.in;
  }
}

TEST(SplitHostPort, Rejected) {
  for (const char* in : {"", "200::1", "[200::1]", "[200::1]x:2", "[200::1]]:2", "a[b:2", "[a]:b]"}) {
    EXPECT_FALSE(SplitHostPort(in)) << in;
  }
}

TEST(LookupTCPPort, NumbersAndServiceNames) {
  EXPECT_EQ(*LookupTCPPort("22"), 22);
  EXPECT_EQ(*LookupTCPPort("65535"), 65535);
  EXPECT_FALSE(LookupTCPPort("65536"));
  EXPECT_FALSE(LookupTCPPort("no-such-service-here"));
  if (getservbyname("ssh", "tcp") == nullptr) GTEST_SKIP() << "the services table has no ssh entry";
  EXPECT_EQ(*LookupTCPPort("ssh"), 22);
}

TEST(ParseAddrPort, Table) {
  struct {
    const char* in;
    bool ok;
    bool v4;
    bool zoned;
    uint16_t port;
  } cases[] = {
      {"[200::1]:51820", true, false, false, 51820}, {"1.2.3.4:5", true, true, false, 5},
      {"[fe80::1%eth0]:5", true, false, true, 5},    {"200::1:5", false},
      {"[1.2.3.4]:5", false},                        {"[200::1]:", false},
      {"[200::1]:65536", false},                     {"[200::1]:-1", false},
      {"[200::1]:0", true, false, false, 0},         {"name:5", false},
  };
  for (const auto& c : cases) {
    auto r = ParseAddrPort(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(r->first.v4, c.v4) << c.in;
    EXPECT_EQ(r->first.zoned, c.zoned) << c.in;
    EXPECT_EQ(r->second, c.port) << c.in;
  }
}

TEST(IsYggdrasil, Range) {
  auto ip = [](const char* s) { return ParseIP(s)->ip; };
  EXPECT_TRUE(IsYggdrasil(ip("200::1")));
  EXPECT_TRUE(IsYggdrasil(ip("3ff:ffff::1")));
  EXPECT_FALSE(IsYggdrasil(ip("400::1")));
  EXPECT_FALSE(IsYggdrasil(ip("1ff::1")));
  EXPECT_FALSE(IsYggdrasil(ip("2001:db8::1")));
  EXPECT_FALSE(IsYggdrasil(ip("::ffff:2.0.0.1")));
}

}  // namespace
}  // namespace quorval::overlay
