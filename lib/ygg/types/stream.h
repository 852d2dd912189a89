// SPDX-License-Identifier: GPL-3.0-or-later
// A link's reliable byte stream (TCP, TLS or a QUIC stream), as the network
// layer uses it after the version handshake.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "lib/base/error.h"

namespace quorval::ygg {

using Clock = std::chrono::steady_clock;

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Blocks until at least one byte is read; an error once the stream ends or is closed.
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // Writes all bytes or fails.
  virtual Status Write(std::span<const uint8_t> data) = 0;
  // Ends the stream; wakes blocked Read and Write calls. Safe from any thread, idempotent.
  virtual void Close() = 0;
};

// What the link layer needs of a carrier beyond the byte stream: a deadline for the
// handshake, and the peer's address for status.
class LinkStream : public ByteStream {
 public:
  // A deadline for every read and write until cleared (nullopt).
  virtual void SetDeadline(std::optional<Clock::time_point> deadline) = 0;
  virtual std::string remote_address() const = 0;
};

}  // namespace quorval::ygg
