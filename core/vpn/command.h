// SPDX-License-Identifier: GPL-3.0-or-later
// Host programs, run with an argument vector (never a shell) and their output
// captured: the one way subsystem code changes the host.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.h"

namespace quorval::vpn {

// The executable file that `name` names: itself when it holds a "/", else the
// first match on PATH. An error when there is none.
Result<std::string> LookPath(const std::string& name);

enum class Capture {
  kCombined,    // standard output and standard error together
  kStdoutOnly,  // standard error goes to /dev/null
  kNone,        // both go to /dev/null
};

struct Outcome {
  std::string output;        // what was captured (at most the limit given)
  std::optional<Error> err;  // set when the program could not start or did not exit with 0
};

// Runs argv[0] (looked up on PATH) with the remaining arguments, feeding `input`
// on its standard input (empty: /dev/null). Keeps at most `limit` bytes of
// output and drains the rest, so a chatty program cannot grow us without bound.
Outcome RunProgram(const std::vector<std::string>& argv, Capture capture, const std::string& input = {},
                   size_t limit = 1 << 20);

// "%s: %s: %w" with the program name, the trimmed output and the exit status or
// start failure; success when it exits with 0.
// NOLINTNEXTLINE(readability-identifier-naming): the design's name
Status command(const std::vector<std::string>& argv);

}  // namespace quorval::vpn
