// SPDX-License-Identifier: GPL-3.0-or-later
#include "lib/ygg/session/recv_queue.h"

#include "lib/base/wake_batch.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "lib/ygg/network/clock.h"

namespace quorval::ygg::session {

RecvQueue::RecvQueue(size_t limit) : limit_(limit), queue_(limit) {}

void RecvQueue::WaitForRoom(size_t bytes) {
  std::unique_lock lock(mu_);
  const auto full = [&] { return !closed_ && !queue_.empty() && queue_.bytes() + bytes > limit_; };
  if (!full()) return;
  if (last_pop_ns_ == 0 || network::CoarseNowNs() - last_pop_ns_ >= kReaderActiveNs) return;
  // Nothing this thread put off waits behind it (see WakeBatch).
  lock.unlock();
  WakeBatch::Flush();
  lock.lock();
  if (!full()) return;
  ++room_waiters_;
  waits_.fetch_add(1, std::memory_order_relaxed);
  room_cv_.wait_for(lock, std::chrono::nanoseconds(kRoomWaitNs), [&] { return !full(); });
  --room_waiters_;
}

void RecvQueue::Push(const PublicKey& from, Packet payload) {
  std::unique_lock lock(mu_);
  if (closed_) return;
  const size_t size = payload.size();
  if (size_t n = queue_.Push(from, PublicKey{}, Item{std::move(payload), from}, size); n > 0) {
    drops_.fetch_add(n, std::memory_order_relaxed);
  }
  if (waiting_ == 0) return;
  // Signalled after the unlock so the woken reader does not block on the mutex.
  lock.unlock();
  cv_.notify_one();
}

Result<size_t> RecvQueue::Pop(std::span<uint8_t> buf, PublicKey& from) {
  Item item;
  {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    --waiting_;
    if (closed_) return Fail(Error::Closed());
    queue_.Pop(item);
    last_pop_ns_ = network::CoarseNowNs();
    // A waiting pusher goes on once half the queue is free, not per payload.
    if (room_waiters_ > 0 && queue_.bytes() <= limit_ / 2) {
      lock.unlock();
      room_cv_.notify_all();
    }
  }
  const size_t n = std::min(buf.size(), item.payload.size());
  if (n > 0) std::memcpy(buf.data(), item.payload.data(), n);
  from = item.from;
  return n;
}

void RecvQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  queue_.Clear();
  cv_.notify_all();
  room_cv_.notify_all();
}

}  // namespace quorval::ygg::session
