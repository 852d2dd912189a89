// SPDX-License-Identifier: GPL-3.0-or-later
#include "lib/base/wake_batch.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace quorval {
namespace {

struct Sleeper {
  int woken = 0;
  static void Wake(void* self) { ++static_cast<Sleeper*>(self)->woken; }
};

void Ask(const std::shared_ptr<Sleeper>& s) { WakeBatch::Wake(s.get(), s, &Sleeper::Wake); }

TEST(WakeBatch, WithoutABatchEveryWakeRunsAtOnce) {
  auto s = std::make_shared<Sleeper>();
  Ask(s);
  Ask(s);
  EXPECT_EQ(s->woken, 2);
}

// Each sleeper once, when the outermost batch ends; early for a thread about to wait.
TEST(WakeBatch, ABatchWakesEachSleeperOnceAtItsEnd) {
  auto a = std::make_shared<Sleeper>(), b = std::make_shared<Sleeper>();
  {
    WakeBatch outer;
    Ask(a);
    {
      WakeBatch inner;
      Ask(a);
      Ask(b);
    }
    EXPECT_EQ(a->woken + b->woken, 0) << "an inner batch ends nothing";
    Ask(a);
    EXPECT_EQ(a->woken, 0);
  }
  EXPECT_EQ(a->woken, 1);
  EXPECT_EQ(b->woken, 1);

  {
    WakeBatch batch;
    Ask(a);
    WakeBatch::Flush();
    EXPECT_EQ(a->woken, 2);
    Ask(a);  // asked again after the flush: woken again at the end
  }
  EXPECT_EQ(a->woken, 3);
}

// A sleeper gone before the batch ends is not touched; one no shared pointer owns is
// woken at once; another thread's batch defers nothing of this one's.
TEST(WakeBatch, GoneUnownedAndOtherThreadsSleepers) {
  auto gone = std::make_shared<Sleeper>();
  Sleeper unowned;
  auto other = std::make_shared<Sleeper>();
  {
    WakeBatch batch;
    Ask(gone);
    gone.reset();  // the wake must not reach freed memory (ASan would say so)
    WakeBatch::Wake(&unowned, std::weak_ptr<const void>(), &Sleeper::Wake);
    EXPECT_EQ(unowned.woken, 1);
    std::thread([&] { Ask(other); }).join();
    EXPECT_EQ(other->woken, 1);
  }
}

}  // namespace
}  // namespace quorval
