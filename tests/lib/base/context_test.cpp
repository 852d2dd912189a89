// SPDX-License-Identifier: GPL-3.0-or-later
#include "lib/base/context.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace quorval {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenAndWaiters) {
  Context root = Context::WithCancel(Context::Background());
  Context child = Context::WithTimeout(root, 1h);
  std::thread waiter([&] { EXPECT_TRUE(child.Wait().Is(ErrorKind::kCanceled)); });
  root.Cancel();
  waiter.join();
  ASSERT_TRUE(child.Err());
  EXPECT_EQ(child.Err()->text(), "context canceled");
  root.Cancel();  // repeatable
  EXPECT_EQ(root.Err()->text(), "context canceled");
}

TEST(Context, DeadlineEnds) {
  Context c = Context::WithTimeout(Context::Background(), 20ms);
  EXPECT_FALSE(c.Done());
  EXPECT_TRUE(c.WaitFor(5s));
  EXPECT_TRUE(c.Err()->Is(ErrorKind::kDeadlineExceeded));
  // A child of an ended context is born ended.
  Context late = Context::WithCancel(c);
  EXPECT_TRUE(late.Done());
}

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  bg.Cancel();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.WaitFor(1ms));
}

// Poll loops wait on Fd(): it must wake a poll already waiting, be readable when
// asked for after the end, and stay readable for every later poll.
TEST(Context, FdWakesPollLoops) {
  auto readable = [](int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN);
  };
  EXPECT_EQ(Context::Background().Fd(), -1);

  Context parent = Context::WithCancel(Context::Background());
  Context c = Context::WithCancel(parent);
  const int fd = c.Fd();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(c.Fd(), fd) << "one descriptor per context";
  EXPECT_FALSE(readable(fd, 0));
  std::thread waiter([&] { EXPECT_TRUE(readable(fd, 5000)); });
  std::this_thread::sleep_for(20ms);
  parent.Cancel();  // through the parent
  waiter.join();
  EXPECT_TRUE(readable(fd, 0));
  EXPECT_TRUE(readable(fd, 0)) << "stays readable";

  Context ended = Context::WithTimeout(Context::Background(), 0ms);
  EXPECT_TRUE(readable(ended.Fd(), 0)) << "made after the end";
}

TEST(Context, AfterFuncRunsOnceAndCanBeWithdrawn) {
  Context c = Context::WithCancel(Context::Background());
  std::atomic<int> ran{0}, withdrawn{0};
  auto h1 = c.AfterFunc([&] { ran++; });
  auto h2 = c.AfterFunc([&] { withdrawn++; });
  EXPECT_TRUE(h2.Stop());
  c.Cancel();
  c.Cancel();
  for (int i = 0; i < 200 && ran.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(withdrawn.load(), 0);
  EXPECT_FALSE(h1.Stop());  // already started
  // Registered after the end: runs at once.
  std::atomic<int> late{0};
  c.AfterFunc([&] { late++; });
  for (int i = 0; i < 200 && late.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(late.load(), 1);
}

// An action may take a lock that the thread ending the context holds: it runs elsewhere.
TEST(Context, AfterFuncNeverRunsOnTheEndingThread) {
  Context c = Context::WithCancel(Context::Background());
  std::mutex held;
  std::atomic<bool> ran{false};
  std::atomic<std::thread::id> where{};
  auto h = c.AfterFunc([&] {
    std::lock_guard lock(held);
    where = std::this_thread::get_id();
    ran = true;
  });
  {
    std::lock_guard lock(held);
    c.Cancel();
  }
  for (int i = 0; i < 400 && !ran.load(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(ran.load());
  EXPECT_NE(where.load(), std::this_thread::get_id());
}

}  // namespace
}  // namespace quorval
