// SPDX-License-Identifier: GPL-3.0-or-later
// The one output writer of the process: every response and event line goes
// through Send, under one lock, so lines never interleave.
#pragma once

#include <string_view>

#include "lib/base/error.h"

namespace quorval::core {

// Writes json followed by "\n" to standard output. Write errors are ignored.
void Send(std::string_view json);

// {"error":text,"type":"error"}
void SendErrorEvent(std::string_view text);

// The end of either mode: no error gives 0; an error is written as the
// "error" event and as a line on standard error, and gives 1.
int ExitStatus(const Status& result);

}  // namespace quorval::core
