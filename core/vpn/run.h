// SPDX-License-Identifier: GPL-3.0-or-later
// The connection run: the whole life of one connection on the desktop, from
// the host checks and the lock to the tunnel, the diverted traffic and DNS,
// and the undo of every host change on every way out.
#pragma once

#include <functional>
#include <string>

#include "core/profile/profile.h"
#include "lib/base/context.h"
#include "lib/base/error.h"

namespace quorval::vpn {

// (status text, connected, diagnostics); called only from the run's own thread.
using StatusReporter =
    std::function<void(const std::string& text, bool connected, const std::string& diagnostics)>;

// Blocks for the whole connection. No error when ctx ends while connected;
// otherwise the first failure, after every host change has been undone.
Status Run(const Context& ctx, const std::string& seed, const StatusReporter& report,
           profile::Profile profile);

}  // namespace quorval::vpn
