// SPDX-License-Identifier: GPL-3.0-or-later
// Waiting for the first WireGuard handshake.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "lib/base/context.h"
#include "lib/base/error.h"

namespace quorval::engine {

struct ProbeTiming {
  Context::Clock::duration timeout = std::chrono::seconds(90);
  Context::Clock::duration tick = std::chrono::milliseconds(200);
};

// Succeeds as soon as handshake_time() is above 0: checked at once, then on every
// tick. Fails with "WireGuard не установил handshake: <reason>" when `life` ends
// ("context canceled") or the timeout passes ("context deadline exceeded"); the
// reason stays the wrapped cause.
Status WaitForHandshake(const Context& life, const ProbeTiming& timing,
                        const std::function<int64_t()>& handshake_time);

}  // namespace quorval::engine
