// SPDX-License-Identifier: GPL-3.0-or-later
#include "lib/ygg/network/flow_queue.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorval::ygg::network {
namespace {

TEST(FlowQueue, KeepsOrderAndDropsFromTheLargestFlow) {
  FlowQueue<int> q(100);
  const PublicKey s{1}, d1{2}, d2{3};
  q.Push(s, d1, 1, 40);
  q.Push(s, d2, 2, 10);
  q.Push(s, d1, 3, 40);
  EXPECT_EQ(q.bytes(), 90u);
  // Over the limit: the oldest packet of the largest flow (s→d1) goes.
  EXPECT_EQ(q.Push(s, d2, 4, 20), 1u);
  EXPECT_EQ(q.bytes(), 70u);
  std::vector<int> order;
  int v;
  while (q.Pop(v)) order.push_back(v);
  EXPECT_EQ(order, (std::vector<int>{2, 3, 4}));
  EXPECT_TRUE(q.empty());
  // One oversized packet cannot stay.
  EXPECT_EQ(q.Push(s, d1, 5, 101), 1u);
  EXPECT_TRUE(q.empty());
}

}  // namespace
}  // namespace quorval::ygg::network
