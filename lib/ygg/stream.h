// A link's reliable byte stream (TCP or TLS), as the network layer uses it
// after the version handshake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "lib/base/error.h"

namespace quorval::ygg {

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

}  // namespace quorval::ygg
