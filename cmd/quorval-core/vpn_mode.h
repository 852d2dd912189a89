// SPDX-License-Identifier: GPL-3.0-or-later
// The privileged tunnel mode ("--vpn"): one input line with the profile and
// the node seed, then the connection run until standard input ends or the
// first SIGTERM, SIGINT or SIGHUP.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "cmd/quorval-core/connection_run.h"
#include "lib/base/error.h"
#include "core/profile/profile.h"

namespace quorval::core {

inline constexpr size_t kMaxVpnInput = 131072;  // line end included

struct VpnInput {
  profile::Profile profile;
  std::string seed;
};

Result<VpnInput> DecodeVpnInput(std::string_view line);

using RunFunc = std::function<Status(const Context& stop, const std::string& seed, const StatusReporter& report,
                                     const profile::Profile& p)>;

// The mode's body; run is the connection run (replaceable for tests).
Status RootVPN(const RunFunc& run = RunConnection);

}  // namespace quorval::core
