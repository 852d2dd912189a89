// SPDX-License-Identifier: GPL-3.0-or-later
// lwIP packet buffers from the process's buffer pool. A buffer is taken on one
// thread (a sender, the inbound pump) and given back on another (the outbound
// pump, a reader) once used; reusing them spares the allocator's cross-thread
// traffic and the heap's grow-and-trim.
#pragma once

#include <cstdint>

struct pbuf;

namespace quorval::overlay {

// A transport-layer pbuf with room for `len` payload bytes and every header below,
// from the process-wide pool when it fits a pooled buffer, else freshly allocated.
// nullptr when memory runs out.
pbuf* AllocDatagram(uint16_t len);
// A pbuf of exactly `len` bytes with no header room, for a packet read from the pipe.
pbuf* AllocPacket(uint16_t len);

}  // namespace quorval::overlay
