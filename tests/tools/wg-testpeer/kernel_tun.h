// SPDX-License-Identifier: GPL-3.0-or-later
// Test-only TUN device over /dev/net/tun (IFF_TUN | IFF_NO_PI): one bare IP
// packet per read and write, each one blocking system call. Close wakes a
// pending read with a signal (a TUN file has no shutdown).
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "lib/wireguard/tun.h"

namespace quorval::wireguard::testing {

class KernelTun final : public TunDevice {
 public:
  // Creates (or attaches to) the interface `name` in the calling thread's namespace.
  static Result<std::unique_ptr<KernelTun>> Create(const std::string& name, int mtu);
  ~KernelTun() override;

  Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                      size_t offset) override;
  Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override;
  Result<int> MTU() override { return mtu_; }
  // One kUp event, then blocks until Close.
  std::optional<TunEvent> NextEvent() override;
  size_t BatchSize() override { return 1; }
  Status Close() override;
  int File() override { return fd_; }
  Result<std::string> Name() override { return name_; }

 private:
  KernelTun(int fd, std::string name, int mtu) : fd_(fd), name_(std::move(name)), mtu_(mtu) {}

  int fd_;
  std::string name_;
  int mtu_;
  std::atomic<bool> closing_{false};
  std::atomic<int> readers_{0};
  std::atomic<pthread_t> reader_{};
  std::mutex mu_;
  std::condition_variable cv_;
  bool up_sent_ = false;
  bool closed_ = false;
};

}  // namespace quorval::wireguard::testing
