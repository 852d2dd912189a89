#include "lib/ygg/session/recv_queue.h"

#include <algorithm>
#include <cstring>

namespace quorval::ygg::session {

RecvQueue::RecvQueue(size_t limit) : queue_(limit) {}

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
}

}  // namespace quorval::ygg::session
