// SPDX-License-Identifier: GPL-3.0-or-later
// Recovery after a run that could not undo its host changes (killed, or the
// machine lost power): removes what its state record names, and the resolver
// backup a run leaves in /etc, and nothing that is not ours.
#pragma once

#include <string>

#include "lib/base/error.h"

namespace quorval::vpn {

// No error when the host is free for a connection afterwards; otherwise what is
// still in the way (the host checks' text). Refused while a run holds the lock.
Status RecoverHost();

// The resolver part alone: with a backup beside `resolver_file`, puts it back when
// the file there is still the one a run wrote (or is gone), and otherwise drops the
// out-of-date backup. Exposed for tests.
Status RecoverResolver(const std::string& resolver_file);

}  // namespace quorval::vpn
