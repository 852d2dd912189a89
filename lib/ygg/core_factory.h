// SPDX-License-Identifier: GPL-3.0-or-later
// Building a node core on a given network layer; Core::Create uses the
// routing core, tests may supply their own network.
#pragma once

#include <functional>
#include <memory>

#include "lib/ygg/core.h"
#include "lib/ygg/types/network.h"

namespace quorval::ygg {

using NetworkFactory = std::function<std::unique_ptr<Network>(NetworkConfig)>;

Result<std::unique_ptr<Core>> CreateCore(const CoreConfig& config, const CoreOptions& options,
                                         const NetworkFactory& make_network);

// Largest payload a node's packet pipe carries on a network whose WriteTo takes `network_mtu`.
inline uint64_t PipeLimit(size_t network_mtu) {
  const uint64_t limit = network_mtu > 0 ? network_mtu - 1 : 0;  // one byte for the payload type
  return limit > 65535 ? 65535 : limit;
}

}  // namespace quorval::ygg
