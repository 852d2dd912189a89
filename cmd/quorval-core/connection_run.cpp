// SPDX-License-Identifier: GPL-3.0-or-later
#include "cmd/quorval-core/connection_run.h"

#include "core/vpn/run.h"

namespace quorval::core {

Status RunConnection(const Context& stop, const std::string& seed, const StatusReporter& report,
                     const profile::Profile& p) {
  return vpn::Run(stop, seed, report, p);
}

}  // namespace quorval::core
