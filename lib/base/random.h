// SPDX-License-Identifier: GPL-3.0-or-later
// Secure random bytes from the kernel (getrandom).
#pragma once

#include <cstdint>
#include <span>

#include "lib/base/error.h"

namespace quorval {

// Fills buf from the system's secure random source.
Status RandomBytes(std::span<uint8_t> buf);

// As RandomBytes, for callers that have no error result: a failing source
// ends the process (there is no safe way to go on without randomness).
void MustRandomBytes(std::span<uint8_t> buf);

// A uniformly random 32-bit number; ends the process when the source fails.
uint32_t MustRandomUint32();

}  // namespace quorval
