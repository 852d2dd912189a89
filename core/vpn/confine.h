// SPDX-License-Identifier: GPL-3.0-or-later
// The engine's confinement: the system user it runs as, the drop from root to
// that user in the forked child, and the system-call filter it applies to
// itself before it touches anything from the network.
#pragma once

#include <sys/types.h>

#include "lib/base/error.h"

namespace quorval::vpn {

inline constexpr char kEngineUserName[] = "quorval";

struct EngineUser {
  uid_t uid;
  gid_t gid;  // the dedicated group, so the ruleset marks the engine's own sockets
};

// The system user `quorval` (primary group `quorval`), made with useradd when missing.
Result<EngineUser> EnsureEngineUser(gid_t group);

// In a freshly forked child: no supplementary groups, the user's ids, an empty
// capability bounding set, no_new_privs, killed with its parent. Only system calls;
// 0 or the errno of the step that failed.
int DropToEngineUser(const EngineUser& user, pid_t parent);

// Installs the engine's allow-list system-call filter (no_new_privs must be set).
Status ConfineEngine();

}  // namespace quorval::vpn
