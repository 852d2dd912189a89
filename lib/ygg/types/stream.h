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
#include <vector>

#include "lib/base/error.h"
#include "lib/base/packet.h"

namespace quorval::ygg {

using Clock = std::chrono::steady_clock;

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Blocks until at least one byte is read; an error once the stream ends or is closed.
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // Writes all bytes or fails.
  virtual Status Write(std::span<const uint8_t> data) = 0;
  // Writes the pieces one after another, as one Write of them joined would. A
  // stream that can send from several buffers at once does so without joining them.
  virtual Status WriteParts(ByteParts parts) {
    if (parts.size() == 1) return Write(parts[0]);
    // Joined in a buffer the thread keeps, so a busy link allocates nothing per write.
    thread_local std::vector<uint8_t> joined;
    joined.resize(PartsSize(parts));
    CopyParts(joined.data(), parts);
    Status st = Write(joined);
    if (joined.capacity() > kMaxKeptJoin) joined = std::vector<uint8_t>();
    return st;
  }
  static constexpr size_t kMaxKeptJoin = 512 * 1024;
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
