// SPDX-License-Identifier: GPL-3.0-or-later
// What a stack keeps of its open sockets and connections, so that closing the
// stack can end each of them before its interface goes away.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

namespace quorval::overlay {

class Member {
 public:
  virtual ~Member() = default;
  // Ends the socket or connection at once; its owner sees it closed. Called without
  // the core lock held.
  virtual void Kill() = 0;
};

class Members {
 public:
  void Add(const std::shared_ptr<Member>& m) {
    std::lock_guard lock(mu_);
    std::erase_if(list_, [](const std::weak_ptr<Member>& w) { return w.expired(); });
    list_.push_back(m);
  }
  std::vector<std::shared_ptr<Member>> TakeAll() {
    std::lock_guard lock(mu_);
    std::vector<std::shared_ptr<Member>> out;
    for (auto& w : list_)
      if (auto m = w.lock()) out.push_back(std::move(m));
    list_.clear();
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::weak_ptr<Member>> list_;
};

}  // namespace quorval::overlay
