// SPDX-License-Identifier: GPL-3.0-or-later
// A byte stream over fixed bytes, read in small pieces as from a socket;
// what is written to it is dropped.
#pragma once

#include <algorithm>
#include <span>

#include "lib/ygg/types/stream.h"

namespace quorval::fuzz {

class MemoryStream final : public ygg::ByteStream {
 public:
  explicit MemoryStream(std::span<const uint8_t> data) : data_(data) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (data_.empty()) return Fail(Error::EndOfFile());
    size_t n = std::min({buf.size(), data_.size(), size_t{997}});
    std::copy_n(data_.begin(), n, buf.begin());
    data_ = data_.subspan(n);
    return n;
  }
  Status Write(std::span<const uint8_t>) override { return Ok(); }
  void Close() override { data_ = {}; }

 private:
  std::span<const uint8_t> data_;
};

}  // namespace quorval::fuzz
