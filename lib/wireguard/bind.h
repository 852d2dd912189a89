// SPDX-License-Identifier: GPL-3.0-or-later
// The transport that carries the device's UDP datagrams (wireguard-go calls it a bind).
// Implemented over the overlay's UDP socket by the overlay package, and over host
// UDP sockets or memory by tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/packet.h"
#include "lib/wireguard/endpoint.h"

namespace quorval::wireguard {

// Fills bufs[i] with datagram i, sizes[i] with its length (0: ignored by the device)
// and eps[i] with its source. Returns how many were filled. An error of kind
// ErrorKind::kClosed ends the device's receive routine quietly.
using ReceiveFunc = std::function<Result<size_t>(std::span<const std::span<uint8_t>> bufs,
                                                 std::span<size_t> sizes, std::span<Endpoint> eps)>;
// For a transport that has each datagram in a buffer of its own already: hands
// datagram i over as packets[i] (its content the datagram; empty: ignored) with its
// source in eps[i], instead of copying it. The device decrypts it in place and lets
// it go once its batch is written to the TUN. Returns and fails like ReceiveFunc.
using PacketReceiveFunc = std::function<Result<size_t>(std::span<Packet> packets, std::span<Endpoint> eps)>;

class Bind {
 public:
  struct Opened {
    std::vector<ReceiveFunc> receivers;
    uint16_t port = 0;  // the port actually bound
    std::vector<PacketReceiveFunc> packet_receivers;
  };

  virtual ~Bind() = default;
  virtual Result<Opened> Open(uint16_t port) = 0;
  // Must make receive functions blocked in other threads return (with kClosed);
  // the device joins its receive routines right after. Send may race with it.
  virtual Status Close() = 0;
  virtual Status SetMark(uint32_t mark) = 0;
  virtual Status Send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep) = 0;
  virtual Result<Endpoint> ParseEndpoint(std::string_view text) = 0;
  virtual size_t BatchSize() = 0;
};

// The device's own transport errors.
inline Error ErrBindAlreadyOpen() { return Error("bind is already open"); }
inline Error ErrWrongEndpointType() { return Error("endpoint type does not correspond with bind type"); }

}  // namespace quorval::wireguard
