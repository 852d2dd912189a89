#pragma once

namespace quorval::wireguard::bench {
void RunDataPath();
void RunTunnel();
}  // namespace quorval::wireguard::bench
