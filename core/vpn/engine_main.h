// SPDX-License-Identifier: GPL-3.0-or-later
// The engine process ("quorval-core --vpn-engine"): the overlay node, its links,
// the IP stack and the WireGuard device, as an unprivileged child of the
// privileged run. It holds only the channel to its parent (descriptor 3), the
// TUN file that comes with the start message and the link sockets the parent
// makes and marks for it.
#pragma once

namespace quorval::vpn {

inline constexpr int kEngineChannelFd = 3;

// The process's whole life; its exit status.
int EngineMain(int channel);

}  // namespace quorval::vpn
