// SPDX-License-Identifier: GPL-3.0-or-later
#include "lib/ygg/network/frame_reader.h"

#include <cstring>

#include "lib/ygg/network/wire.h"

namespace quorval::ygg::network {
namespace {
constexpr size_t kReadChunk = 64 * 1024;
}

FrameReader::FrameReader(size_t max_message)
    : max_message_(max_message),
      capacity_(max_message + kMaxUvarintLen + kReadChunk),
      buf_(new uint8_t[capacity_]) {}

// Ensures at least want unread bytes are buffered.
Status FrameReader::Fill(ByteStream& stream, size_t want) {
  while (end_ - start_ < want) {
    // Unread bytes move to the front when want would not fit behind start_, or when under 16 KiB
    // is free at the end.
    if (capacity_ - start_ < want || capacity_ - end_ < kReadChunk / 4) {
      std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    auto n = stream.Read({buf_.get() + end_, capacity_ - end_});
    if (!n) return Fail(n.error());
    if (*n == 0) return Fail(Error::EndOfFile());
    end_ += *n;
  }
  return Ok();
}

bool FrameReader::HasFrame() const {
  uint64_t size = 0;
  size_t header = 0;
  if (DecodeUvarint({buf_.get() + start_, end_ - start_}, size, header) != UvarintResult::kOk) return false;
  return end_ - start_ - header >= size;
}

Result<std::span<const uint8_t>> FrameReader::Next(ByteStream& stream) {
  uint64_t size = 0;
  size_t header = 0;
  for (;;) {
    auto r = DecodeUvarint({buf_.get() + start_, end_ - start_}, size, header);
    if (r == UvarintResult::kOk) break;
    if (r == UvarintResult::kOverflow) return Fail("ironwood: frame length overflows");
    if (auto st = Fill(stream, end_ - start_ + 1); !st) return Fail(st.error());
  }
  // Must come before Fill, since capacity_ is only sized for a header plus max_message_ and a read
  // chunk.
  if (size > max_message_) return Fail("ironwood: oversized message");
  if (size == 0) return Fail("ironwood: empty message");
  if (auto st = Fill(stream, header + size); !st) return Fail(st.error());
  std::span<const uint8_t> frame(buf_.get() + start_ + header, size);
  start_ += header + size;
  consumed_ += header + size;
  if (start_ == end_) start_ = end_ = 0;
  return frame;
}

}  // namespace quorval::ygg::network
