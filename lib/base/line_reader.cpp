// SPDX-License-Identifier: GPL-3.0-or-later
#include "lib/base/line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/base/wipe.h"

namespace quorval {

LineReader::LineReader(int fd, size_t initial_size, size_t max_size)
    : fd_(fd), max_(max_size), buf_(std::min(initial_size, max_size), '\0') {}

LineReader::~LineReader() { Wipe(buf_); }

Status LineReader::Fill() {
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
    Wipe(buf_.data() + end_, buf_.size() - end_);
  }
  if (end_ == buf_.size()) {
    if (buf_.size() >= max_) return Fail("слишком длинная строка ввода");
    std::string grown(std::min(buf_.size() * 2, max_), '\0');
    std::memcpy(grown.data(), buf_.data(), end_);
    Wipe(buf_);
    buf_.swap(grown);
  }
  for (;;) {
    ssize_t n = read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {  // a non-blocking descriptor: wait for data
      pollfd p{fd_, POLLIN, 0};
      poll(&p, 1, -1);
      continue;
    }
    if (n < 0) return Fail(Error::FromErrno(errno, "read"));
    if (n == 0) eof_ = true;
    end_ += static_cast<size_t>(n);
    return Ok();
  }
}

Result<std::string_view> LineReader::Next() {
  Wipe(buf_.data(), start_);  // the lines handed out so far
  if (failed_) return std::unexpected(*failed_);
  size_t scanned = start_;
  for (;;) {
    const char* base = buf_.data();
    const void* lf = std::memchr(base + scanned, '\n', end_ - scanned);
    if (lf) {
      size_t at = static_cast<const char*>(lf) - base;
      std::string_view line(base + start_, at - start_);
      start_ = at + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      return line;
    }
    if (eof_) {
      if (start_ == end_) {
        failed_ = Error::EndOfFile();
        return std::unexpected(*failed_);
      }
      std::string_view line(base + start_, end_ - start_);
      start_ = end_;
      if (line.back() == '\r') line.remove_suffix(1);
      return line;
    }
    size_t pending = end_ - start_;
    if (auto st = Fill(); !st) {
      failed_ = st.error();
      return std::unexpected(*failed_);
    }
    scanned = start_ + pending;
  }
}

}  // namespace quorval
