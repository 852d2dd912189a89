// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/engine/relink.h"

#include <iterator>

namespace quorval::engine {

RelinkKeepalives::~RelinkKeepalives() { Stop(); }

void RelinkKeepalives::Start(std::function<void()> send) {
  std::lock_guard lock(mu_);
  if (stopped_ || thread_.joinable()) return;
  send_ = std::move(send);
  thread_ = std::thread([this] { Run(); });
}

void RelinkKeepalives::Relinked() {
  std::lock_guard lock(mu_);
  linked_ = Clock::now();
  next_ = 0;
  cv_.notify_all();
}

void RelinkKeepalives::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void RelinkKeepalives::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (stopped_) return;
    if (!linked_) {
      cv_.wait(lock);
      continue;
    }
    const auto due = *linked_ + kSchedule[next_];
    if (Clock::now() < due) {
      cv_.wait_until(lock, due);
      continue;  // stopped, relinked, or due now
    }
    if (++next_ == std::size(kSchedule)) linked_.reset();
    lock.unlock();
    send_();
    lock.lock();
  }
}

}  // namespace quorval::engine
