// SPDX-License-Identifier: GPL-3.0-or-later
// Runs the installer's command line on an authenticated SSH client and feeds its
// output to a reader: the one exchange that installation and the device actions share.
#pragma once

#include <string_view>

#include "core/provision/exchange.h"
#include "core/provision/ssh.h"
#include "lib/base/context.h"
#include "lib/base/error.h"

namespace quorval::provision {

// Opens a session, runs remote.command with remote.stdin_text on its standard input
// (wiped once written), and reads the output into reader until it ends. How the command
// ended decides: not_finished when it did not end well (or the context's error, when
// that ended it); a failed write counts only after a good end.
Status RunRemote(const Context& ctx, Client& client, RemoteCommand& remote, OutputReader& reader,
                 std::string_view not_finished);

}  // namespace quorval::provision
