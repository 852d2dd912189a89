#pragma once

namespace quorval::wireguard::bench {
void RunDataPath();
void RunTunnel();
// Heap allocations made so far by the whole program.
unsigned long long Allocations();
}  // namespace quorval::wireguard::bench
