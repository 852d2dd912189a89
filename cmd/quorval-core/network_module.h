// SPDX-License-Identifier: GPL-3.0-or-later
// The private module that holds the network part: where the program finds it
// and the one function it exports.
#pragma once

#include "cmd/quorval-core/network.h"

inline constexpr const char* kNetworkModuleEntry = "QuorvalNetworkOps";

extern "C" const quorval::core::NetworkOps* QuorvalNetworkOps();
