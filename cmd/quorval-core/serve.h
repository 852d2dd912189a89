// SPDX-License-Identifier: GPL-3.0-or-later
// The control service: JSON request lines on standard input, one answer line
// each on standard output, until standard input ends.
#pragma once

#include "core/provision/scripts.h"
#include "lib/base/error.h"

namespace quorval::core {

inline constexpr size_t kMaxRequestLine = 2 * 1024 * 1024;  // line end included

// With the installer and hook built into the program.
Status Serve();
// With the installer and hook that "install" carries given (tests hand in their own).
Status Serve(const provision::Scripts& scripts);

}  // namespace quorval::core
