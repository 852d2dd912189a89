// SPDX-License-Identifier: GPL-3.0-or-later
// The network part linked into the same binary (the tests and benchmarks).
#include "cmd/quorval-core/network.h"
#include "cmd/quorval-core/server_ops.h"

namespace quorval::core {

Result<const NetworkOps*> Network() { return &NetworkTable(); }

}  // namespace quorval::core
