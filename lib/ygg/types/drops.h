// SPDX-License-Identifier: GPL-3.0-or-later
// Packets the node dropped at its own queues since it started: the links' send
// queues (over their byte limit, the largest flow loses its oldest packet) and the
// queue of received payloads waiting for the packet pipe's reader.
#pragma once

#include <cstdint>

namespace quorval::ygg {

struct DropCounts {
  uint64_t link_send = 0;
  uint64_t receive = 0;
};

}  // namespace quorval::ygg
