// SPDX-License-Identifier: GPL-3.0-or-later
// Building Traffic frames: for local payloads by prepending the header into the
// payload's headroom, and for transit by re-encoding the watermark.
#pragma once

#include <span>

#include "lib/ygg/network/messages.h"
#include "lib/ygg/network/packet.h"
#include "lib/ygg/types/keys.h"

namespace quorval::ygg::network {

// Headroom that session payloads reserve so that most headers fit in front.
constexpr size_t kTrafficHeadroom = 256;

// Turns payload into a complete Traffic frame (copying only when the header
// does not fit in its headroom).
Packet LocalTrafficFrame(Packet payload, std::span<const uint64_t> path, std::span<const uint64_t> from,
                         const PublicKey& source, const PublicKey& dest, uint64_t watermark);

// A received Traffic frame with a new watermark.
Packet ForwardTrafficFrame(const TrafficView& tr, uint64_t watermark);

}  // namespace quorval::ygg::network
