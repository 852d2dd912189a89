// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/engine/stats.h"

#include <gtest/gtest.h>

#include <limits>

namespace quorval::engine {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(EngineStats, ParsesInt64WithClampAndZeroForJunk) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {
      {"0", 0},
      {"1712345678", 1712345678},
      {"+42", 42},
      {"-42", -42},
      {"007", 7},
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},
      {"18446744073709551616", kMax},
      {"99999999999999999999999999", kMax},
      {"-9223372036854775808", kMin},
      {"-9223372036854775809", kMin},
      {"-99999999999999999999999999", kMin},
      {"", 0},
      {"-", 0},
      {"+", 0},
      {"12abc", 0},
      {" 12", 0},
      {"12 ", 0},
      {"1_000", 0},
      {"0x10", 0},
      {"1.5", 0},
      // Overflow is found before the bad character: still the limit.
      {"99999999999999999999x", kMax},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseInt64Clamped(c.text), c.want) << '"' << c.text << '"';
}

TEST(EngineStats, PicksTheThreeKeysOutOfUapiText) {
  const char* text =
      "private_key=0011\n"
      "listen_port=40000\n"
      "public_key=aabb\n"
      "endpoint=[200::1]:51840\n"
      "tx_bytes=1234\n"
      "rx_bytes=99999999999999999999\n"
      "last_handshake_time_sec=1700000000\n"
      "last_handshake_time_nsec=5\n"
      "no equals sign here\n"
      "errno=0\n";
  StatsMap s = ParseStats(text);
  EXPECT_EQ(s.size(), 3u);
  EXPECT_EQ(StatOf(s, kTxBytes), 1234);
  EXPECT_EQ(StatOf(s, kRxBytes), kMax);
  EXPECT_EQ(StatOf(s, kLastHandshake), 1700000000);
}

TEST(EngineStats, LaterKeyOverwritesAndBadValueIsZero) {
  StatsMap s = ParseStats("tx_bytes=5\ntx_bytes=7\nrx_bytes=oops\nlast_handshake_time_sec=a=b");
  EXPECT_EQ(StatOf(s, kTxBytes), 7);
  ASSERT_TRUE(s.contains("rx_bytes"));
  EXPECT_EQ(StatOf(s, kRxBytes), 0);
  // Split at the first "=": the value "a=b" does not parse.
  ASSERT_TRUE(s.contains("last_handshake_time_sec"));
  EXPECT_EQ(StatOf(s, kLastHandshake), 0);
  // A later good value after a bad one still wins.
  s = ParseStats("rx_bytes=x\nrx_bytes=10\n");
  EXPECT_EQ(StatOf(s, kRxBytes), 10);
}

TEST(EngineStats, MissingKeysReadAsZero) {
  StatsMap s = ParseStats("");
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(StatOf(s, kLastHandshake), 0);
  // Keys match exactly: no trimming, no case folding.
  s = ParseStats("TX_BYTES=5\n tx_bytes=6\ntx_bytes =7\n");
  EXPECT_TRUE(s.empty());
}

}  // namespace
}  // namespace quorval::engine
