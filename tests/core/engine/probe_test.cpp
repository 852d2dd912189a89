// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/engine/probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace quorval::engine {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(EngineProbe, SucceedsAtOnceAfterAHandshake) {
  Context life = Context::WithCancel(Context::Background());
  int calls = 0;
  auto t0 = Clock::now();
  auto st = WaitForHandshake(life, {}, [&] {
    ++calls;
    return int64_t{1700000000};
  });
  EXPECT_TRUE(st);
  EXPECT_EQ(calls, 1);
  EXPECT_LT(Clock::now() - t0, 100ms) << "must not wait for a tick";
}

TEST(EngineProbe, ChecksOnEveryTickUntilTheHandshake) {
  Context life = Context::WithCancel(Context::Background());
  std::atomic<int> calls{0};
  auto t0 = Clock::now();
  auto st = WaitForHandshake(life, {.timeout = 10s, .tick = 20ms},
                             [&] { return ++calls >= 4 ? int64_t{5} : int64_t{0}; });
  EXPECT_TRUE(st);
  EXPECT_EQ(calls.load(), 4);
  EXPECT_GE(Clock::now() - t0, 55ms);  // three ticks of 20 ms
}

TEST(EngineProbe, DeadlineEndsWithWrappedReason) {
  Context life = Context::WithCancel(Context::Background());
  auto st = WaitForHandshake(life, {.timeout = 120ms, .tick = 20ms}, [] { return int64_t{0}; });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "WireGuard не установил handshake: context deadline exceeded");
  EXPECT_TRUE(st.error().Is(ErrorKind::kDeadlineExceeded));
  EXPECT_FALSE(st.error().Is(ErrorKind::kCanceled));
}

TEST(EngineProbe, LifeEndingWakesAWaitAtOnce) {
  Context life = Context::WithCancel(Context::Background());
  auto probe = std::async(std::launch::async, [&] {
    // A tick far longer than the test: only the life signal can end the wait.
    return WaitForHandshake(life, {.timeout = 90s, .tick = 60s}, [] { return int64_t{0}; });
  });
  EXPECT_EQ(probe.wait_for(50ms), std::future_status::timeout);
  auto t0 = Clock::now();
  life.Cancel();
  ASSERT_EQ(probe.wait_for(5s), std::future_status::ready);
  EXPECT_LT(Clock::now() - t0, 500ms);
  auto st = probe.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "WireGuard не установил handshake: context canceled");
  EXPECT_TRUE(st.error().Is(ErrorKind::kCanceled));
}

TEST(EngineProbe, EndedLifeFailsWithoutWaiting) {
  Context life = Context::WithCancel(Context::Background());
  life.Cancel();
  auto t0 = Clock::now();
  auto st = WaitForHandshake(life, {}, [] { return int64_t{0}; });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrorKind::kCanceled));
  EXPECT_LT(Clock::now() - t0, 100ms);
  // A handshake seen at the first check still wins over an ended life.
  EXPECT_TRUE(WaitForHandshake(life, {}, [] { return int64_t{3}; }));
}

}  // namespace
}  // namespace quorval::engine
