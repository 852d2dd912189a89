// SPDX-License-Identifier: GPL-3.0-or-later
// What "--help" and "--version" print. Every other argument keeps its meaning (or is refused).
#pragma once

namespace quorval::core {

// When `arg` is "--help" or "--version", prints the usage text or the version line on standard
// output and returns true; otherwise prints nothing and returns false.
bool PrintInfo(const char* arg);

}  // namespace quorval::core
