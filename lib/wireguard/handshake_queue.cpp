// SPDX-License-Identifier: GPL-3.0-or-later
#include "lib/wireguard/handshake_queue.h"

#include <cstring>

namespace quorval::wireguard {

bool HandshakeQueue::Push(const uint8_t* data, size_t size, const Endpoint& source) {
  if (size > kInitiationSize) return false;
  {
    std::lock_guard lock(mu_);
    if (closed_ || count_ == items_.size()) return false;
    HandshakeItem& item = items_[(head_ + count_) % items_.size()];
    std::memcpy(item.data, data, size);
    item.size = size;
    item.source = source;
    ++count_;
  }
  cv_.notify_one();
  return true;
}

bool HandshakeQueue::Pop(HandshakeItem& out) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || count_ > 0; });
  if (closed_) return false;
  HandshakeItem& item = items_[head_];
  std::memcpy(out.data, item.data, item.size);
  out.size = item.size;
  out.source = item.source;
  head_ = (head_ + 1) % items_.size();
  --count_;
  return true;
}

size_t HandshakeQueue::Size() {
  std::lock_guard lock(mu_);
  return count_;
}

void HandshakeQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

}  // namespace quorval::wireguard
