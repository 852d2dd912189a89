// The connection run as the privileged mode calls it: it brings the tunnel up,
// reports status, and tears everything down once stop ends.
#pragma once

#include <functional>
#include <string>

#include "core/profile/profile.h"
#include "lib/base/context.h"
#include "lib/base/error.h"

namespace quorval::core {

// (status text, connected, diagnostics)
using StatusReporter =
    std::function<void(const std::string& text, bool connected, const std::string& diagnostics)>;

Status RunConnection(const Context& stop, const std::string& seed, const StatusReporter& report,
                     const profile::Profile& p);

}  // namespace quorval::core
