// SPDX-License-Identifier: GPL-3.0-or-later
// The ring queue against std::deque as the model, through growth while wrapped and
// long runs at a steady depth; and that a popped slot lets go of what it held.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>

#include "lib/base/ring.h"

namespace quorval {
namespace {

TEST(Ring, BehavesAsAQueueThroughGrowthAndWrapping) {
  std::mt19937 rng(7);
  Ring<int> ring;
  std::deque<int> model;
  int next = 0;
  // Phases of mostly pushes, then mostly pops, so growth happens with the head anywhere.
  for (int phase = 0; phase < 40; ++phase) {
    const int push_share = phase % 2 == 0 ? 70 : 30;
    for (int step = 0; step < 500; ++step) {
      if (model.empty() || static_cast<int>(rng() % 100) < push_share) {
        ring.push_back(next);
        model.push_back(next++);
      } else {
        ASSERT_EQ(ring.front(), model.front()) << "phase " << phase << " step " << step;
        ring.pop_front();
        model.pop_front();
      }
      ASSERT_EQ(ring.size(), model.size());
    }
  }
  while (!model.empty()) {
    ASSERT_EQ(ring.front(), model.front());
    ring.pop_front();
    model.pop_front();
  }
  EXPECT_TRUE(ring.empty());
}

TEST(Ring, KeepsItsCapacityAtASteadyDepth) {
  Ring<int> ring;
  for (int i = 0; i < 100; ++i) ring.push_back(i);
  const size_t capacity = ring.capacity();
  for (int i = 0; i < 100000; ++i) {
    ring.pop_front();
    ring.push_back(i);
  }
  EXPECT_EQ(ring.capacity(), capacity);
  ring.clear();
  EXPECT_TRUE(ring.empty());
  EXPECT_EQ(ring.capacity(), capacity);
}

TEST(Ring, PopReleasesTheElement) {
  Ring<std::shared_ptr<int>> ring;
  auto held = std::make_shared<int>(1);
  ring.push_back(held);
  ring.push_back(std::make_shared<int>(2));
  EXPECT_EQ(held.use_count(), 2);
  ring.pop_front();
  EXPECT_EQ(held.use_count(), 1);
}

}  // namespace
}  // namespace quorval
