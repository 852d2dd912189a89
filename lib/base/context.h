// SPDX-License-Identifier: GPL-3.0-or-later
// Context: cancellation with an optional deadline, a wait, and one-shot
// after-end actions that can be withdrawn. Copies share one state.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "lib/base/error.h"

namespace quorval {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends.
  static Context Background();
  // A child that ends when the parent ends or when cancel() is called.
  static Context WithCancel(const Context& parent);
  // A child that also ends at the deadline with "context deadline exceeded".
  static Context WithDeadline(const Context& parent, Clock::time_point deadline);
  static Context WithTimeout(const Context& parent, Clock::duration timeout);

  Context();  // same as Background()

  // Ends the context (and its children) with "context canceled"; repeatable.
  // True only for the call that ended it, so a Close built on it runs once.
  bool Cancel() const;

  // Lock-free: cheap enough for every packet of a loop.
  bool Done() const;
  // The reason the context ended; nullopt while it is live.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // A descriptor that turns readable, for good, once the context ends: poll loops
  // wait on it beside their own. Made on first use and owned by the context; -1
  // for a context that never ends (poll skips it) or when none can be made.
  int Fd() const;

  // Blocks until the context ends. Returns its error.
  Error Wait() const;
  // Blocks until the context ends or the timeout passes; true when it ended.
  bool WaitFor(Clock::duration timeout) const;

  // Runs fn once when the context ends (at once if it has ended), never on the
  // thread that ended it: one process-wide thread runs every such action in turn,
  // so fn should be short (wake, shut down, notify). The returned handle's Stop()
  // withdraws it; Stop() returns true when fn had not started and now never will.
  class AfterHandle {
   public:
    AfterHandle() = default;
    bool Stop();

    struct Entry;

   private:
    friend class Context;
    std::shared_ptr<Entry> entry_;
  };
  AfterHandle AfterFunc(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace quorval
