// SPDX-License-Identifier: GPL-3.0-or-later
// Host checks before a connection: the tools it needs are there, nothing of an
// earlier connection is left, and no other WireGuard or policy routing collides.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace quorval::vpn {

// No error when the host is free for a connection. Reads only.
Status preflight();  // NOLINT(readability-identifier-naming): the design's name

// The text of a JSON member as the checks compare it: a string unchanged, a
// number in its shortest decimal form; nullopt for anything else. Exposed for tests.
std::optional<std::string> MemberText(std::string_view json_value_text);

}  // namespace quorval::vpn
