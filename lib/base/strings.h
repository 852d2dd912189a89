// SPDX-License-Identifier: GPL-3.0-or-later
// Small text helpers.
#pragma once

#include <string_view>

namespace quorval {

// Removes white space at both ends: ASCII white space and the Unicode space
// characters (NEL, NO-BREAK SPACE, the Zs category, line and paragraph separators).
std::string_view TrimSpace(std::string_view s);

}  // namespace quorval
