// SPDX-License-Identifier: GPL-3.0-or-later
// The connection run as the privileged mode calls it: it brings the tunnel up,
// reports status, and tears everything down once stop ends.
#pragma once

#include <string>

#include "core/profile/profile.h"
#include "core/vpn/run.h"
#include "lib/base/context.h"
#include "lib/base/error.h"

namespace quorval::core {

using vpn::StatusReporter;

Status RunConnection(const Context& stop, const std::string& seed, const StatusReporter& report,
                     const profile::Profile& p);

}  // namespace quorval::core
