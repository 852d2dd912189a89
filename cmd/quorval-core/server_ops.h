// SPDX-License-Identifier: GPL-3.0-or-later
// What the server operations share with the dispatcher.
#pragma once

#include <string_view>

#include "core/provision/known_hosts.h"

namespace quorval::core {

// The remembered host keys: known_hosts in the configuration folder (written)
// and the user's ~/.ssh/known_hosts (read only).
provision::KnownHosts KnownHosts();

// One "progress" event.
void SendProgressEvent(std::string_view text);

}  // namespace quorval::core
