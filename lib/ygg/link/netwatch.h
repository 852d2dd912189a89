// SPDX-License-Identifier: GPL-3.0-or-later
// Watches the host's links, addresses and routes (rtnetlink) and reports
// changes, so peers waiting out a redial back-off can try again at once when
// the network comes back instead of after minutes.
#pragma once

#include <functional>
#include <thread>

#include "lib/base/context.h"

namespace quorval::ygg {

class NetworkWatch {
 public:
  // on_change runs on the watch thread, at most about once a second.
  explicit NetworkWatch(std::function<void()> on_change);
  ~NetworkWatch();
  NetworkWatch(const NetworkWatch&) = delete;
  NetworkWatch& operator=(const NetworkWatch&) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  void Run();
  std::function<void()> on_change_;
  int fd_ = -1;
  Context stop_ = Context::WithCancel(Context::Background());
  std::thread thread_;
};

}  // namespace quorval::ygg
