// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/engine/probe.h"

namespace quorval::engine {

Status WaitForHandshake(const Context& life, const ProbeTiming& timing,
                        const std::function<int64_t()>& handshake_time) {
  Context waiting = Context::WithTimeout(life, timing.timeout);
  auto next_tick = Context::Clock::now() + timing.tick;
  Status result;
  for (;;) {
    if (handshake_time() > 0) break;
    // Ticks keep their own pace, however long a check took; a missed tick is dropped.
    auto now = Context::Clock::now();
    if (next_tick <= now) next_tick = now + timing.tick;
    if (waiting.WaitFor(next_tick - now)) {
      // The context ended: say why (deadline or close), keeping the reason findable.
      Error why = waiting.Err().value_or(Error::Canceled());
      result = Fail(Error::Wrap("WireGuard не установил handshake: ", why));
      break;
    }
    next_tick += timing.tick;
  }
  waiting.Cancel();  // releases the deadline's hold on the waiting signal
  return result;
}

}  // namespace quorval::engine
