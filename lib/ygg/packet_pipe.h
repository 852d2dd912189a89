// SPDX-License-Identifier: GPL-3.0-or-later
// The overlay node's packet pipe: whole IPv6 packets in and out.
// Implemented by our Yggdrasil node and, in tests, over a kernel TUN.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "lib/base/error.h"
#include "lib/base/packet.h"

namespace quorval::ygg {

class PacketPipe {
 public:
  virtual ~PacketPipe() = default;
  // Blocks for one packet addressed to this node; returns its length. Fails
  // (kind kClosed) once the pipe is closed.
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // Sends one packet whose source is this node's address; returns the bytes taken.
  virtual Result<size_t> Write(std::span<const uint8_t> packet) = 0;
  // The same packet given in pieces, the IPv6 header whole in the first; a pipe that
  // copies the packet anyway gathers them as it does. At most kMaxParts pieces.
  static constexpr size_t kMaxParts = 4;
  virtual Result<size_t> WriteParts(ByteParts parts) {
    Packet joined = Packet::CopyOf(parts);
    return Write(joined.span());
  }
  // Closing the pipe stops whatever stands behind it (the node). Idempotent.
  virtual Status Close() = 0;
  // Asks for an MTU; the pipe lowers it to its own limit, never below 1280.
  virtual void SetMTU(uint64_t mtu) = 0;
  virtual uint64_t MTU() const = 0;

  // Packets the receiver takes (returns true for) never reach Read: the node hands
  // them over on its own threads, which saves the reader's thread the wake-up. It
  // must be quick and never block; it may move the packet out when it takes it,
  // and leaves it as it was when it does not. Empty
  // stops it; pipes without such a path ignore it and keep everything for Read.
  using Receiver = std::function<bool(Packet& packet)>;
  virtual void SetReceiver(Receiver receiver) { (void)receiver; }
};

}  // namespace quorval::ygg
