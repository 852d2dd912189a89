#include "core/overlay/link.h"

extern "C" {
#include "lwip/pbuf.h"
}

namespace quorval::overlay {

Link::Link() : ring_(kQueueLength, nullptr) {}

Link::~Link() { Close(); }

bool Link::Push(pbuf* p) {
  std::lock_guard lock(mu_);
  if (closed_ || count_ == ring_.size()) return false;
  pbuf_ref(p);
  ring_[(head_ + count_) % ring_.size()] = p;
  ++count_;
  not_empty_.notify_one();
  return true;
}

pbuf* Link::Pop(const Context& ctx) {
  std::unique_lock lock(mu_);
  not_empty_.wait(lock, [&] { return count_ > 0 || closed_ || ctx.Done(); });
  if (count_ == 0 || closed_ || ctx.Done()) return nullptr;
  pbuf* p = ring_[head_];
  ring_[head_] = nullptr;
  head_ = (head_ + 1) % ring_.size();
  --count_;
  room_.notify_all();
  return p;
}

void Link::Wake() {
  std::lock_guard lock(mu_);
  not_empty_.notify_all();
  room_.notify_all();
}

void Link::WaitRoom() {
  std::unique_lock lock(mu_);
  room_.wait(lock, [&] { return count_ < ring_.size() || closed_ || consumer_gone_; });
}

void Link::ConsumerGone() {
  std::lock_guard lock(mu_);
  consumer_gone_ = true;
  room_.notify_all();
}

void Link::Close() {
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
