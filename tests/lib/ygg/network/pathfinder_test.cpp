// SPDX-License-Identifier: GPL-3.0-or-later
// The pathfinder's lookup retries, driven by a clock of the test's own: a
// lookup of ours is asked again within tens of milliseconds, backing off to
// the one-second rounds, and again when a link comes up; a reply's is not.
#include "lib/ygg/network/pathfinder.h"

#include <gtest/gtest.h>

#include "lib/ygg/network/crypto.h"
#include "lib/ygg/network/router.h"
#include "tests/lib/ygg/testing/test_util.h"

namespace quorval::ygg::network {
namespace {

using testing::RandomKey;
using testing::SubnetTransform;

constexpr int64_t kMs = 1'000'000;

TEST(Pathfinder, OwnLookupsAreRetriedEarlyThenEachSecond) {
  InitCrypto();
  Router router(RandomKey(), SubnetTransform, nullptr);  // no links: every lookup reaches no one
  Pathfinder& pf = router.pathfinder();
  const int64_t t0 = 1'000'000 * kMs;
  pf.RumorLookup(SubnetTransform(PublicOf(RandomKey())), t0);  // as for a packet to an unknown address
  EXPECT_TRUE(pf.TakeArmed());
  EXPECT_EQ(pf.lookups_sent(), 1u);

  // (time since the first try, lookups sent by then, next early retry due)
  struct Step {
    int64_t at_ms;
    uint64_t sent;
    int64_t next_ms;
  };
  const Step steps[] = {{49, 1, 50},   {50, 2, 150}, {149, 2, 150}, {150, 3, 350},
                        {350, 4, 750}, {750, 5, 0},  {999, 5, 0}};
  for (const Step& s : steps) {
    const int64_t next = pf.RetryEarly(t0 + s.at_ms * kMs);
    EXPECT_EQ(pf.lookups_sent(), s.sent) << "at " << s.at_ms << " ms";
    EXPECT_EQ(next, s.next_ms ? t0 + s.next_ms * kMs : 0) << "at " << s.at_ms << " ms";
  }
  // Then the one-second rounds: one second after the last try, and a bounded number of them.
  pf.Maintain(t0 + 1700 * kMs);
  EXPECT_EQ(pf.lookups_sent(), 5u);
  pf.Maintain(t0 + 1750 * kMs);
  EXPECT_EQ(pf.lookups_sent(), 6u);
  for (int i = 1; i <= 20; ++i) pf.Maintain(t0 + (1750 + 1000 * i) * kMs);
  EXPECT_EQ(pf.lookups_sent(), static_cast<uint64_t>(kOwnLookupsWithoutTraffic));

  // A new link: the unanswered lookup starts its early retries again.
  const int64_t t1 = t0 + 30'000 * kMs;
  pf.LinkAdded(t1);
  EXPECT_TRUE(pf.TakeArmed());
  EXPECT_EQ(pf.RetryEarly(t1 + 10 * kMs), t1 + 50 * kMs);
  EXPECT_EQ(pf.RetryEarly(t1 + 50 * kMs), t1 + 150 * kMs);
  EXPECT_EQ(pf.lookups_sent(), static_cast<uint64_t>(kOwnLookupsWithoutTraffic) + 1);
}

TEST(Pathfinder, RepliesToUnknownSendersGetNoEarlyRetries) {
  InitCrypto();
  Router router(RandomKey(), SubnetTransform, nullptr);
  Pathfinder& pf = router.pathfinder();
  const int64_t t0 = 1'000'000 * kMs;
  pf.RumorLookup(PublicOf(RandomKey()), t0, Origin::kReply);
  EXPECT_FALSE(pf.TakeArmed());
  EXPECT_EQ(pf.RetryEarly(t0 + 50 * kMs), 0);
  pf.LinkAdded(t0 + 60 * kMs);
  EXPECT_EQ(pf.RetryEarly(t0 + 200 * kMs), 0);
  for (int i = 1; i <= 5; ++i) pf.Maintain(t0 + i * 1000 * kMs);
  EXPECT_EQ(pf.lookups_sent(), 1u);  // nothing waits in it: no rounds either
}

}  // namespace
}  // namespace quorval::ygg::network
