// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/rawtun/batch_reader.h"

#include <liburing.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quorval::rawtun {

std::unique_ptr<BatchReader> BatchReader::Create(int fd) {
  auto ring = std::make_unique<io_uring>();
  if (io_uring_queue_init(kBatch, ring.get(), 0) < 0) return nullptr;
  // Chains of reads that never wait: hard links (5.5) and plain reads (5.6).
  io_uring_probe* probe = io_uring_get_probe_ring(ring.get());
  const bool usable = probe != nullptr && io_uring_opcode_supported(probe, IORING_OP_READ);
  if (probe != nullptr) io_uring_free_probe(probe);
  if (!usable) {
    io_uring_queue_exit(ring.get());
    return nullptr;
  }
  return std::unique_ptr<BatchReader>(new BatchReader(fd, std::move(ring)));
}

BatchReader::BatchReader(int fd, std::unique_ptr<io_uring> ring)
    : fd_(fd), ring_(std::move(ring)), slots_(new uint8_t[kBatch * kSlotSize]) {}

BatchReader::~BatchReader() { io_uring_queue_exit(ring_.get()); }

bool BatchReader::Refill(int* error) {
  for (unsigned i = 0; i < kBatch; ++i) {
    io_uring_sqe* sqe = io_uring_get_sqe(ring_.get());
    io_uring_prep_read(sqe, fd_, slots_.get() + i * kSlotSize, kSlotSize, -1);
    sqe->rw_flags = RWF_NOWAIT;  // an empty queue ends a read with EAGAIN, never waits
    sqe->user_data = i;
    // Hard links: each read starts after the one before has ended, whatever its result.
    if (i + 1 < kBatch) sqe->flags |= IOSQE_IO_HARDLINK;
  }
  int r;
  do {
    r = io_uring_submit_and_wait(ring_.get(), kBatch);
  } while (r == -EINTR);
  if (r < 0) {
    *error = -r;
    return false;
  }
  unsigned seen = 0, head;
  io_uring_cqe* cqe;
  io_uring_for_each_cqe(ring_.get(), head, cqe) {
    if (cqe->user_data < kBatch) results_[cqe->user_data] = cqe->res;
    ++seen;
  }
  io_uring_cq_advance(ring_.get(), seen);
  count_ = kBatch;
  next_ = 0;
  return true;
}

BatchReader::Outcome BatchReader::Next(std::span<uint8_t> buf) {
  for (bool refilled = false;;) {
    while (next_ < count_) {
      const unsigned i = next_++;
      const int res = results_[i];
      if (res > 0) {
        worked_ = true;
        const size_t n = std::min(buf.size(), static_cast<size_t>(res));
        if (n > 0) std::memcpy(buf.data(), slots_.get() + i * kSlotSize, n);
        return {Status::kPacket, n};
      }
      if (res == 0) return {Status::kEnd};
      // A read that found the queue empty; later reads in the chain may have found
      // packets that arrived meanwhile.
      if (res == -EAGAIN || res == -ECANCELED) continue;
      // The flags or the operation refused before anything was ever read.
      if (!worked_ && (res == -EOPNOTSUPP || res == -EINVAL)) return {Status::kUnusable};
      return {Status::kError, 0, -res};
    }
    if (refilled) return {Status::kEmpty};
    int error = 0;
    if (!Refill(&error)) return {Status::kUnusable, 0, error};
    refilled = true;
  }
}

}  // namespace quorval::rawtun
