// SPDX-License-Identifier: GPL-3.0-or-later
// The fixed host objects of a connection and the small host steps of the run.
#pragma once

#include <sys/types.h>

#include "core/rawtun/file.h"
#include "lib/base/error.h"

namespace quorval::vpn {

inline constexpr char kLockPath[] = "/run/quorval-client.lock";
inline constexpr char kTunName[] = "quorval0";
inline constexpr char kGroupName[] = "quorval";
inline constexpr char kTableName[] = "quorval_client";
inline constexpr int kMark = 51840;  // packet mark, connection mark and routing table
inline constexpr int kRulePriorityMain = 28000;
inline constexpr int kRulePriorityTunnel = 28010;

// The id of the system group `quorval`, made with groupadd when it is missing.
Result<gid_t> dedicatedGroup();  // NOLINT(readability-identifier-naming): the design's name

// Opens /dev/net/tun as `quorval0` (IFF_TUN | IFF_NO_PI, not persistent): the
// interface lives as long as the file stays open.
Result<rawtun::File> createTUN();  // NOLINT(readability-identifier-naming): the design's name

}  // namespace quorval::vpn
