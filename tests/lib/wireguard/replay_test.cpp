// SPDX-License-Identifier: GPL-3.0-or-later
#include "lib/wireguard/replay.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorval::wireguard {
namespace {

constexpr uint64_t kLimit = ~uint64_t{0} - 8192;
constexpr uint64_t W = ReplayFilter::kWindowSize;
constexpr uint64_t R = ReplayFilter::kRingBlocks;

struct Step {
  uint64_t counter;
  bool accepted;
};

// Each case runs its steps on a fresh filter.
struct Case {
  const char* name;
  std::vector<Step> steps;
};

TEST(WireguardReplay, TableOfSequences) {
  const std::vector<Case> cases = {
      {"in order", {{0, true}, {1, true}, {2, true}}},
      {"duplicate", {{0, true}, {0, false}, {1, true}, {1, false}}},
      {"out of order inside window", {{5, true}, {3, true}, {4, true}, {3, false}, {5, false}}},
      {"jump then old inside window", {{0, true}, {W, true}, {1, true}, {1, false}}},
      {"just outside window", {{W + 1, true}, {0, false}, {1, true}}},
      {"far jump clears ring", {{1, true}, {1'000'000, true}, {1'000'000 - W, true}, {999'999 - W, false}}},
      {"ring reuse after wrap", {{64, true}, {64 + 64 * R, true}, {64, false}, {65 + 64 * (R - 1), true}}},
      {"8,128 behind is still inside", {{8128, true}, {0, true}, {0, false}}},
      {"8,129 behind is outside", {{8129, true}, {0, false}, {1, true}}},
      {"limit", {{kLimit - 1, true}, {kLimit, false}, {kLimit + 5, false}}},
      {"zero after start refused twice", {{0, true}, {0, false}}},
  };
  for (const Case& c : cases) {
    ReplayFilter f;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(f.Validate(c.steps[i].counter, kLimit), c.steps[i].accepted)
          << c.name << ", step " << i << " counter " << c.steps[i].counter;
    }
  }
}

TEST(WireguardReplay, EveryCounterOnceUnderReordering) {
  ReplayFilter f;
  // Blocks of 100 delivered backwards within each block: all accepted once.
  for (uint64_t base = 0; base < 10'000; base += 100) {
    for (uint64_t i = 100; i-- > 0;) ASSERT_TRUE(f.Validate(base + i, kLimit)) << base + i;
  }
  for (uint64_t c = 10'000 - W; c < 10'000; ++c) ASSERT_FALSE(f.Validate(c, kLimit)) << c;
  f.Reset();
  EXPECT_TRUE(f.Validate(5, kLimit));
}

}  // namespace
}  // namespace quorval::wireguard
