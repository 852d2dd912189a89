// SPDX-License-Identifier: GPL-3.0-or-later
// Splits a link's byte stream into ironwood frames: uvarint length N, then N
// bytes (type and body). N = 0, N above the limit or a malformed length end the link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "lib/base/error.h"
#include "lib/ygg/types/stream.h"

namespace quorval::ygg::network {

class FrameReader {
 public:
  explicit FrameReader(size_t max_message);

  // The next frame (type byte first), valid until the next call. Reads as
  // much as the stream offers at once, so coalesced frames cost one read.
  Result<std::span<const uint8_t>> Next(ByteStream& stream);

  // Whether Next can return a frame without reading the stream.
  bool HasFrame() const;

  // Bytes consumed from the stream so far (headers included).
  uint64_t consumed() const { return consumed_; }

 private:
  Status Fill(ByteStream& stream, size_t want);

  size_t max_message_;
  size_t capacity_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  uint64_t consumed_ = 0;
};

}  // namespace quorval::ygg::network
