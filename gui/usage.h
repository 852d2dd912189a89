// SPDX-License-Identifier: GPL-3.0-or-later
// What "quorval --help" and "quorval --version" print, before any display is opened.
#pragma once

namespace quorval::gui {

// When the only argument is "--help" or "--version", prints the usage text or the version line
// on standard output and returns true; otherwise prints nothing and returns false.
bool PrintInfo(int argc, char** argv);

}  // namespace quorval::gui
