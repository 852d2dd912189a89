// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/engine/diagnostics.h"

#include <gtest/gtest.h>

namespace quorval::engine {
namespace {

TEST(EngineDiagnostics, ExactFormat) {
  StatsMap stats{
      {"last_handshake_time_sec", 1700000001}, {"tx_bytes", 9223372036854775807}, {"rx_bytes", -5}};
  EXPECT_EQ(FormatDiagnostics("200:1234::1", stats, "packets in=3 out=4; error=", "e1\ne2"),
            "Ygg IP: 200:1234::1\n"
            "WireGuard handshake=1700000001; sent=9223372036854775807 received=-5\n"
            "packets in=3 out=4; error=\n"
            "e1\ne2");
}

TEST(EngineDiagnostics, NoStatsNoEventsEndsAfterStackLine) {
  EXPECT_EQ(FormatDiagnostics("201::", {}, "packets in=0 out=0; error=", ""),
            "Ygg IP: 201::\nWireGuard handshake=0; sent=0 received=0\npackets in=0 out=0; error=\n");
}

TEST(EngineDiagnostics, CompressedIPv6Text) {
  std::array<uint8_t, 16> ip{0x02, 0x01, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
  EXPECT_EQ(IPv6Text(ip), "201:1234::1");
  std::array<uint8_t, 16> full{0x03, 0xff, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7};
  EXPECT_EQ(IPv6Text(full), "3ff:1:2:3:4:5:6:7");
  // A single zero group is not compressed.
  std::array<uint8_t, 16> one{0x02, 0, 0, 0, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6};
  EXPECT_EQ(IPv6Text(one), "200:0:1:2:3:4:5:6");
}

}  // namespace
}  // namespace quorval::engine
