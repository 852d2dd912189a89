// SPDX-License-Identifier: GPL-3.0-or-later
// The network side of quorval-core as one table: the server operations (one
// provisioning connection per request) and the tunnel modes.
#pragma once

#include "cmd/quorval-core/network.h"
#include "core/provision/known_hosts.h"

namespace quorval::core {

// The remembered host keys: known_hosts in the configuration folder (written)
// and the user's ~/.ssh/known_hosts (read only).
provision::KnownHosts KnownHosts();

// The table that the module hands out and that tests link in.
const NetworkOps& NetworkTable();

}  // namespace quorval::core
