// The one output writer of the process: every response and event line goes
// through Send, under one lock, so lines never interleave.
#pragma once

#include <string_view>

namespace quorval::core {

// Writes json followed by "\n" to standard output. Write errors are ignored.
void Send(std::string_view json);

// {"error":text,"type":"error"}
void SendErrorEvent(std::string_view text);

}  // namespace quorval::core
