// SPDX-License-Identifier: GPL-3.0-or-later
// The two server scripts that the core carries as text: the installer, run
// once over SSH, and the network hook that the installer places on the server.
#pragma once

#include <string>
#include <string_view>

namespace quorval::provision {

struct Scripts {
  std::string installer;
  std::string hook;
};

// The scripts built into this program.
const Scripts& BuiltInScripts();

}  // namespace quorval::provision
