// The control service: JSON request lines on standard input, one answer line
// each on standard output, until standard input ends.
#pragma once

#include "lib/base/error.h"

namespace quorval::core {

inline constexpr size_t kMaxRequestLine = 2 * 1024 * 1024;  // line end included

Status Serve();

}  // namespace quorval::core
