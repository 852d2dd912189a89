// SPDX-License-Identifier: GPL-3.0-or-later
#include "lib/ygg/link/netwatch.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>

namespace quorval::ygg {

NetworkWatch::NetworkWatch(std::function<void()> on_change) : on_change_(std::move(on_change)) {
  fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd_ < 0) return;
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups =
      RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd_);
    fd_ = -1;
    return;
  }
  thread_ = std::thread([this] { Run(); });
}

NetworkWatch::~NetworkWatch() {
  stop_.Cancel();
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
}

void NetworkWatch::Run() {
  using Clock = std::chrono::steady_clock;
  constexpr auto kSettle = std::chrono::milliseconds(500);  // let a burst of changes finish
  std::optional<Clock::time_point> pending;
  char buf[8192];
  for (;;) {
    int timeout = -1;
    if (pending) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*pending - Clock::now()).count();
      timeout = left > 0 ? static_cast<int>(left) : 0;
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_.Fd(), POLLIN, 0}};
    int n = poll(fds, 2, timeout);
    if (stop_.Done()) return;
    if (n < 0 && errno != EINTR) return;
    if (n > 0 && fds[0].revents) {
      // Drain; the content does not matter, only that something changed (or messages were lost).
      for (;;) {
        ssize_t r = recv(fd_, buf, sizeof buf, 0);
        if (r > 0 || (r < 0 && errno == ENOBUFS)) continue;
        break;
      }
      if (!pending) pending = Clock::now() + kSettle;
    }
    if (pending && Clock::now() >= *pending) {
      pending.reset();
      on_change_();
    }
  }
}

}  // namespace quorval::ygg
