// SPDX-License-Identifier: GPL-3.0-or-later
// The test process's own mount namespace: fresh overlays over the system
// folders the server installer and the packages it installs write (/etc,
// /usr/local, /var/lib, /usr/bin, /usr/lib/systemd) and a tmpfs over /run, so
// nothing of the machine changes and everything goes at exit.
#pragma once

#include <string>

namespace quorval::testing {

// Call from main() while the process has one thread. Empty on success, else why not.
std::string EnterPrivateMounts();

}  // namespace quorval::testing
