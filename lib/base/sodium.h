// SPDX-License-Identifier: GPL-3.0-or-later
// libsodium's start-up, done once for the whole process.
#pragma once

namespace quorval {

// Initialises libsodium on the first call (thread-safe); false when it cannot
// be used (no source of randomness), which every later call repeats.
bool SodiumReady();

}  // namespace quorval
