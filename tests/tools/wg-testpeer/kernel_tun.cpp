// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/tools/wg-testpeer/kernel_tun.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace quorval::wireguard::testing {
namespace {

// Interrupts a blocked read(); the handler does nothing, and without
// SA_RESTART the read returns EINTR.
int WakeSignal() {
  static const int sig = [] {
    int s = SIGRTMIN + 3;
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sigaction(s, &sa, nullptr);
    return s;
  }();
  return sig;
}

}  // namespace

Result<std::unique_ptr<KernelTun>> KernelTun::Create(const std::string& name, int mtu) {
  WakeSignal();
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open /dev/net/tun"));
  struct ifreq ifr {};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
    int e = errno;
    close(fd);
    return Fail(Error::FromErrno(e, "TUNSETIFF"));
  }
  return std::unique_ptr<KernelTun>(new KernelTun(fd, ifr.ifr_name, mtu));
}

KernelTun::~KernelTun() {
  (void)Close();
  close(fd_);
}

Result<size_t> KernelTun::Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                               size_t offset) {
  std::span<uint8_t> b = bufs[0];
  reader_.store(pthread_self());
  readers_.fetch_add(1);
  ssize_t n;
  do {
    n = closing_ ? -1 : read(fd_, b.data() + offset, b.size() - offset);
  } while (n < 0 && errno == EINTR && !closing_);
  int err = errno;
  readers_.fetch_sub(1);
  if (closing_) return Fail(Error::Closed());
  if (n < 0) return Fail(Error::FromErrno(err, "read tun"));
  sizes[0] = static_cast<size_t>(n);
  return size_t{1};
}

Result<size_t> KernelTun::Write(std::span<const std::span<uint8_t>> bufs, size_t offset) {
  size_t done = 0;
  for (auto b : bufs) {
    if (closing_) return Fail(Error::Closed());
    ssize_t n;
    do {
      n = write(fd_, b.data() + offset, b.size() - offset);
    } while (n < 0 && errno == EINTR && !closing_);
    if (n < 0) return Fail(Error::FromErrno(errno, "write tun"));
    if (static_cast<size_t>(n) != b.size() - offset) return Fail(Error::ShortWrite());
    ++done;
  }
  return done;
}

std::optional<TunEvent> KernelTun::NextEvent() {
  std::unique_lock lock(mu_);
  if (!up_sent_ && !closed_) {
    up_sent_ = true;
    return TunEvent::kUp;
  }
  cv_.wait(lock, [&] { return closed_; });
  return std::nullopt;
}

Status KernelTun::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Ok();
    closed_ = true;
  }
  closing_ = true;
  cv_.notify_all();
  // A reader may be inside read() or just about to enter it: keep knocking until it leaves.
  for (int i = 0; i < 5000 && readers_.load() > 0; ++i) {
    pthread_kill(reader_.load(), WakeSignal());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return Ok();
}

}  // namespace quorval::wireguard::testing
