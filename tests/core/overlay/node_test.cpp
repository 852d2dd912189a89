// SPDX-License-Identifier: GPL-3.0-or-later
// NewNode's order of checks, identities from seeds, and that a failed start leaves
// nothing running. The peer is a closed loopback port: the node keeps redialling
// it in the background, which these tests do not need to succeed.
#include "core/overlay/node.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/overlay/address.h"
#include "lib/ygg/core.h"
#include "tests/core/overlay/pipes.h"

namespace quorval::overlay {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kPeers = {"tcp://127.0.0.1:1"};

int threadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// Threads end a moment after the objects that own them.
bool threadsBackTo(int baseline) {
  for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
    if (threadCount() <= baseline) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Starts and stops one node so that process-wide service threads (lwIP's, the
// timers') exist before a test counts threads.
int settledBaseline() {
  auto node = Node::NewNode({}, kPeers);
  EXPECT_TRUE(node) << node.error().text();
  node->reset();
  std::this_thread::sleep_for(100ms);
  return threadCount();
}

TEST(NewNode, SeedOfWrongLengthFailsAndStartsNothing) {
  int baseline = settledBaseline();
  for (size_t n : {1, 31, 33, 64}) {
    std::vector<uint8_t> seed(n, 7);
    auto node = Node::NewNode(seed, kPeers);
    ASSERT_FALSE(node) << n;
    EXPECT_EQ(node.error().text(), "неверный ключ узла Yggdrasil") << n;
  }
  EXPECT_TRUE(threadsBackTo(baseline));
}

TEST(NewNode, PeerListIsCheckedBeforeTheSeed) {
  std::vector<uint8_t> bad_seed(31, 1);
  auto none = Node::NewNode(bad_seed, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "нужно от 1 до 16 пиров Yggdrasil");
  auto scheme = Node::NewNode(bad_seed, {"http://127.0.0.1:1"});
  ASSERT_FALSE(scheme);
  EXPECT_EQ(scheme.error().text(), "неверный URI пира");
  auto port = Node::NewNode(std::vector<uint8_t>(32, 1), {"tcp://127.0.0.1"});
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().text(), "неверный порт пира");
}

TEST(NewNode, SameSeedGivesTheSameAddress) {
  std::vector<uint8_t> seed(32);
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i * 7 + 1);
  auto expected = ygg::AddrForKey(ygg::PublicKeyOf(ygg::ExpandSeed(std::span<const uint8_t, 32>(seed))));
  for (int round = 0; round < 2; ++round) {
    auto node = Node::NewNode(seed, kPeers);
    ASSERT_TRUE(node) << node.error().text();
    EXPECT_EQ((*node)->ip(), expected);
    EXPECT_TRUE(IsYggdrasil((*node)->ip()));
    (*node)->Close();
  }
}

// A fresh identity each time, and one whose key sorts last (0xff first), so that it
// never becomes the root of the tree it joins.
TEST(NewNode, EmptySeedGivesAFreshIdentityEachTimeThatNeverTakesTheRoot) {
  IPv6Addr first{};
  for (int round = 0; round < 2; ++round) {
    auto node = Node::NewNode({}, kPeers);
    ASSERT_TRUE(node) << node.error().text();
    EXPECT_TRUE(IsYggdrasil((*node)->ip()));
    EXPECT_EQ((*node)->core().public_key()[0], 0xff);
    if (round == 0) first = (*node)->ip();
    if (round == 1) EXPECT_NE((*node)->ip(), first);
  }
}

TEST(NewNode, FailingStackStopsTheNode) {
  int baseline = settledBaseline();
  // lwIP's one interface is taken, so the node's stack cannot be built.
  auto pipe = std::make_shared<testing::MemPipe>();
  auto holder = Stack::New(pipe, testing::Addr6("200::2"));
  ASSERT_TRUE(holder);
  int with_holder = threadCount();
  auto node = Node::NewNode({}, kPeers);
  ASSERT_FALSE(node);
  EXPECT_EQ(node.error().text(), "CreateNIC: duplicate nic id");
  EXPECT_TRUE(threadsBackTo(with_holder)) << "the node kept running";
  (*holder)->Close();
  holder->reset();
  EXPECT_TRUE(threadsBackTo(baseline));
}

TEST(Node, ListenUDPOnTheOverlayAddressAndCloseTwice) {
  auto node = Node::NewNode({}, kPeers);
  ASSERT_TRUE(node) << node.error().text();
  auto fixed = (*node)->ListenUDP(51820);
  ASSERT_TRUE(fixed) << fixed.error().text();
  EXPECT_EQ((*fixed)->LocalAddr().port, 51820);
  auto chosen = (*node)->ListenUDP(0);
  ASSERT_TRUE(chosen) << chosen.error().text();
  EXPECT_NE((*chosen)->LocalAddr().port, 0);
  EXPECT_EQ((*chosen)->LocalAddr().ip, (*node)->ip());
  EXPECT_EQ((*node)->Diagnostics().substr(0, 8), "packets ");
  (*node)->Close();
  (*node)->Close();
  std::string diag = (*node)->Diagnostics();
  EXPECT_EQ(diag.substr(diag.find("error=")), "error=");
  auto after = (*node)->ListenUDP(0);
  EXPECT_FALSE(after);
}

}  // namespace
}  // namespace quorval::overlay
