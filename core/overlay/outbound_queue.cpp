// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/overlay/outbound_queue.h"

extern "C" {
#include "lwip/pbuf.h"
}

namespace quorval::overlay {

OutboundQueue::OutboundQueue() : ring_(kQueueLength, nullptr) {}

OutboundQueue::~OutboundQueue() { Close(); }

bool OutboundQueue::Push(pbuf* p) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  if (count_ == ring_.size()) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  pbuf_ref(p);
  ring_[(head_ + count_) % ring_.size()] = p;
  ++count_;
  queued_.store(count_, std::memory_order_relaxed);
  if (pump_waiting_) not_empty_.notify_one();
  return true;
}

pbuf* OutboundQueue::Pop(const Context& ctx) {
  std::unique_lock lock(mu_);
  if (count_ == 0) {
    pump_waiting_ = true;
    not_empty_.wait(lock, [&] { return count_ > 0 || closed_ || ctx.Done(); });
    pump_waiting_ = false;
  }
  if (count_ == 0 || closed_ || ctx.Done()) return nullptr;
  pbuf* p = ring_[head_];
  ring_[head_] = nullptr;
  head_ = (head_ + 1) % ring_.size();
  --count_;
  queued_.store(count_, std::memory_order_relaxed);
  // Waiting senders go on once half the queue is free, not per packet: a sender
  // and the pump trading one packet per wake-up would halve the rate.
  if (room_waiters_ > 0 && count_ <= ring_.size() / 2) room_.notify_all();
  return p;
}

void OutboundQueue::Wake() {
  std::lock_guard lock(mu_);
  not_empty_.notify_all();
  room_.notify_all();
}

void OutboundQueue::WaitRoom() {
  if (queued_.load(std::memory_order_relaxed) < ring_.size()) return;
  std::unique_lock lock(mu_);
  if (count_ < ring_.size() || closed_ || consumer_gone_) return;
  ++room_waiters_;
  room_.wait(lock, [&] { return count_ <= ring_.size() / 2 || closed_ || consumer_gone_; });
  --room_waiters_;
}

void OutboundQueue::ConsumerGone() {
  std::lock_guard lock(mu_);
  consumer_gone_ = true;
  room_.notify_all();
}

void OutboundQueue::Close() {
  std::vector<pbuf*> drop;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (; count_ > 0; --count_) {
      drop.push_back(ring_[head_]);
      ring_[head_] = nullptr;
      head_ = (head_ + 1) % ring_.size();
    }
    not_empty_.notify_all();
    room_.notify_all();
  }
  for (pbuf* p : drop) pbuf_free(p);
}

}  // namespace quorval::overlay
