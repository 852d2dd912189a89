#pragma once

#include "bench/alloc_count.h"

namespace quorval::wireguard::bench {
void RunDataPath();
void RunTunnel();
using quorval::bench::Allocations;
}  // namespace quorval::wireguard::bench
