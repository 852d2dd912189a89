// SPDX-License-Identifier: GPL-3.0-or-later
// The network layer's frames and payloads are the process's pooled packet buffers.
#pragma once

#include "lib/base/packet.h"

namespace quorval::ygg::network {
using quorval::Packet;
}  // namespace quorval::ygg::network
