// SPDX-License-Identifier: GPL-3.0-or-later
// The control service: JSON request lines on standard input, one answer line
// each on standard output, until standard input ends.
#pragma once

#include "core/provision/scripts.h"
#include "lib/base/error.h"

namespace quorval::core {

inline constexpr size_t kMaxRequestLine = 2 * 1024 * 1024;  // line end included

// scripts: the installer and hook that "install" carries (tests hand in their own).
Status Serve(const provision::Scripts& scripts = provision::BuiltInScripts());

}  // namespace quorval::core
