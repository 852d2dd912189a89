// SPDX-License-Identifier: GPL-3.0-or-later
// Reads a TUN file's queued packets in batches through io_uring. One submission
// is a chain of reads that the kernel runs one after another, none of them
// waiting (a read that finds the queue empty ends with EAGAIN), so a busy tunnel
// pays one system call per batch instead of one per packet, and packets keep the
// file's order. They are handed out one at a time.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

struct io_uring;

namespace quorval::rawtun {

class BatchReader {
 public:
  static constexpr unsigned kBatch = 32;
  // Room per read: the largest packet a TUN file gives.
  static constexpr size_t kSlotSize = 65536;

  // nullptr where io_uring cannot serve (an old kernel, a sandbox that forbids it).
  static std::unique_ptr<BatchReader> Create(int fd);
  ~BatchReader();
  BatchReader(const BatchReader&) = delete;
  BatchReader& operator=(const BatchReader&) = delete;

  enum class Status { kPacket, kEmpty, kEnd, kError, kUnusable };
  struct Outcome {
    Status status;
    size_t size = 0;  // kPacket: bytes copied (a packet longer than buf is cut, as read() cuts)
    int error = 0;    // kError: the read's errno
  };
  // The next packet, copied into buf. kEmpty: nothing queued right now (poll, then
  // ask again). kEnd: the file reached its end. kUnusable: io_uring refused the
  // reads themselves; read the file directly from now on.
  Outcome Next(std::span<uint8_t> buf);

 private:
  BatchReader(int fd, std::unique_ptr<io_uring> ring);
  // Runs one chain of reads; false when io_uring refused it.
  bool Refill(int* error);

  const int fd_;
  std::unique_ptr<io_uring> ring_;
  std::unique_ptr<uint8_t[]> slots_;  // kBatch × kSlotSize, touched only as far as packets fill them
  int results_[kBatch] = {};
  unsigned count_ = 0;  // results of the last chain
  unsigned next_ = 0;   // the next result to look at
  bool worked_ = false;  // a read has given a packet
};

}  // namespace quorval::rawtun
