// SPDX-License-Identifier: GPL-3.0-or-later
// The session layer is written in the network layer's vocabulary: its packets,
// keys, crypto and wire helpers.
#pragma once

#include "lib/ygg/network/crypto.h"
#include "lib/ygg/network/packet.h"
#include "lib/ygg/network/wire.h"

namespace quorval::ygg::session {
using namespace quorval::ygg::network;  // NOLINT(google-build-using-namespace)
}  // namespace quorval::ygg::session
