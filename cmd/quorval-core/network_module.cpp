// SPDX-License-Identifier: GPL-3.0-or-later
// The entry of the private module: the only symbol it exports.
#include "cmd/quorval-core/network_module.h"

#include "cmd/quorval-core/server_ops.h"

extern "C" __attribute__((visibility("default"))) const quorval::core::NetworkOps* QuorvalNetworkOps() {
  return &quorval::core::NetworkTable();
}
