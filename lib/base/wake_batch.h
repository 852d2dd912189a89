// SPDX-License-Identifier: GPL-3.0-or-later
// Wakes put off to the end of a batch. A thread that hands a batch of packets to
// another thread (the TUN reader to a link's writer, a link's reader to the device's
// receive routine) would otherwise wake it for the first packet, watch it take that
// one and sleep again, and wake it for the next: a context switch per packet. With
// a batch open on the handing thread, each sleeper is woken once, when the batch
// ends, or before the handing thread itself waits for anything.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace quorval {

class WakeBatch {
 public:
  using WakeFn = void (*)(void* target);

  // Opens this thread's batch, or joins the one already open.
  WakeBatch();
  // The outermost one runs what was put off.
  ~WakeBatch();
  WakeBatch(const WakeBatch&) = delete;
  WakeBatch& operator=(const WakeBatch&) = delete;

  // Runs wake(target) now, or once at the end of this thread's open batch (one
  // target is woken once however often it is asked for). `owner` keeps the target
  // alive; a target no shared pointer owns is woken at once.
  static void Wake(void* target, std::weak_ptr<const void> owner, WakeFn wake);
  // Runs what this thread put off so far; for a thread about to wait.
  static void Flush();

 private:
  struct Pending {
    void* target;
    std::weak_ptr<const void> owner;
    WakeFn wake;
  };
  struct State {
    int depth = 0;
    std::vector<Pending> pending;
  };
  static State& Current();
};

}  // namespace quorval
