// SPDX-License-Identifier: GPL-3.0-or-later
#include "lib/base/wake_batch.h"

#include <algorithm>
#include <utility>

namespace quorval {

WakeBatch::State& WakeBatch::Current() {
  thread_local State state;
  return state;
}

WakeBatch::WakeBatch() { ++Current().depth; }

WakeBatch::~WakeBatch() {
  State& s = Current();
  if (--s.depth == 0) Flush();
}

void WakeBatch::Wake(void* target, std::weak_ptr<const void> owner, WakeFn wake) {
  State& s = Current();
  if (s.depth == 0 || owner.expired()) {
    wake(target);
    return;
  }
  const bool known = std::any_of(s.pending.begin(), s.pending.end(),
                                 [&](const Pending& p) { return p.target == target && p.wake == wake; });
  if (!known) s.pending.push_back({target, std::move(owner), wake});
}

void WakeBatch::Flush() {
  State& s = Current();
  // By index: a wake that puts off another one extends the list while it runs.
  for (size_t i = 0; i < s.pending.size(); ++i) {
    Pending p = std::move(s.pending[i]);
    if (auto held = p.owner.lock()) p.wake(p.target);
  }
  s.pending.clear();  // keeps its capacity: nothing allocated per batch
}

}  // namespace quorval
