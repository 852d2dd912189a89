// SPDX-License-Identifier: GPL-3.0-or-later
// Sockets of the overlay packet stack: stream connections with a real file
// descriptor, and unconnected UDP sockets on the overlay address.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "lib/base/error.h"
#include "lib/base/packet.h"

namespace quorval::overlay {

using IPv6Addr = std::array<uint8_t, 16>;

// A connected TCP stream over the overlay. The stack's side of the connection is
// bridged to one end of a kernel socket pair, so code that needs a real descriptor
// (an SSH client) can use fd() with read/write/poll. Shutting down the writing side
// of fd() sends FIN; EOF on fd() means the peer finished sending.
class StreamConn {
 public:
  virtual ~StreamConn() = default;
  // The local end; owned by the connection until ReleaseFd().
  virtual int fd() const = 0;
  // Hands the descriptor over to the caller, who closes it from then on; -1 when
  // already released or closed. The bridge keeps running until Close().
  virtual int ReleaseFd() = 0;
  // Ends the overlay connection and closes fd() unless released. Idempotent,
  // callable from any thread.
  virtual void Close() = 0;
};

// An unconnected UDP socket on the overlay address.
class PacketSocket {
 public:
  struct Addr {
    IPv6Addr ip{};  // IPv6; an IPv4 address in its IPv4-mapped form
    bool v4 = false;
    uint16_t port = 0;
  };
  virtual ~PacketSocket() = default;
  // Blocks for one datagram; returns its length (truncated to buf) and fills `from`.
  // Fails with an error of kind kClosed once the socket is closed.
  virtual Result<size_t> ReadFrom(std::span<uint8_t> buf, Addr& from) = 0;
  // Blocks for at least one datagram, then takes as many as are waiting, up to
  // bufs.size(): datagram i into bufs[i] (truncated), its length into sizes[i] and
  // its source into froms[i]. Returns how many. Fails like ReadFrom.
  virtual Result<size_t> ReadBatch(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                   std::span<Addr> froms) {
    if (bufs.empty() || sizes.empty() || froms.empty()) return size_t{0};
    auto n = ReadFrom(bufs[0], froms[0]);
    if (!n) return Fail(n.error());
    sizes[0] = *n;
    return size_t{1};
  }
  // As ReadBatch, but hands each datagram over in a packet of its own
  // (packets[i]'s content). A socket that queues packets moves them out; this one
  // reads into fresh pooled packets.
  virtual Result<size_t> TakeBatch(std::span<Packet> packets, std::span<Addr> froms) {
    constexpr size_t kMaxTaken = 64;
    const size_t want = std::min({packets.size(), froms.size(), kMaxTaken});
    if (want == 0) return size_t{0};
    std::span<uint8_t> bufs[kMaxTaken];
    size_t sizes[kMaxTaken] = {};
    for (size_t i = 0; i < want; ++i) {
      packets[i] = Packet::Make(0, Packet::kPooledCapacity);
      bufs[i] = packets[i].span();
    }
    auto n = ReadBatch(std::span(bufs, want), std::span(sizes, want), froms.first(want));
    for (size_t i = 0; i < want; ++i) {
      if (n && i < *n) {
        packets[i].Truncate(sizes[i]);
      } else {
        packets[i] = Packet();
      }
    }
    return n;
  }
  virtual Status WriteTo(std::span<const uint8_t> datagram, const Addr& to) = 0;
  virtual Addr LocalAddr() const = 0;
  // Wakes a blocked ReadFrom with a kClosed error. Idempotent.
  virtual Status Close() = 0;
};

}  // namespace quorval::overlay
