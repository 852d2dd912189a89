// SPDX-License-Identifier: GPL-3.0-or-later
// A buffered line reader on a file descriptor. A line ends at "\n"; a "\r"
// just before it is dropped; the last line is delivered without a final
// "\n". A line (with its "\n") longer than the buffer's limit is an error.
// Lines may carry secrets: a line's bytes are wiped at the next call, and
// the buffer whenever it moves or goes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace quorval {

class LineReader {
 public:
  LineReader(int fd, size_t initial_size, size_t max_size);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line, valid until the next call. At the end of input the error
  // has kind kEndOfFile; a read error or an over-long line ends reading for good.
  Result<std::string_view> Next();

 private:
  Status Fill();

  int fd_;
  size_t max_;
  std::string buf_;
  size_t start_ = 0;  // first unread byte; the bytes before it are consumed
  size_t end_ = 0;    // end of valid data
  bool eof_ = false;
  std::optional<Error> failed_;
};

}  // namespace quorval
