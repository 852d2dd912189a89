// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "bench/alloc_count.h"

namespace quorval::wireguard::bench {
void RunDataPath();
void RunTunnel();
using quorval::bench::Allocations;
}  // namespace quorval::wireguard::bench
