// SPDX-License-Identifier: GPL-3.0-or-later
// An unbuffered hand-over of lines from the reader task to the dispatcher:
// Put returns once the dispatcher has taken the line (or the hand-over is closed).
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

namespace quorval::core {

class Handoff {
 public:
  // False when the hand-over was closed before the line was taken.
  bool Put(std::string line) {
    std::unique_lock lock(mu_);
    if (closed_) return false;
    item_ = std::move(line);
    cv_.notify_all();
    cv_.wait(lock, [&] { return !item_ || closed_; });
    return !item_;
  }

  // The next line; nullopt once closed and empty.
  std::optional<std::string> Take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return item_ || closed_; });
    std::optional<std::string> out = std::move(item_);
    item_.reset();
    cv_.notify_all();
    return out;
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> item_;
  bool closed_ = false;
};

}  // namespace quorval::core
