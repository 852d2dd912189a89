#include "tests/tools/wg-testpeer/kernel_tun.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorval::wireguard::testing {

Result<std::unique_ptr<KernelTun>> KernelTun::Create(const std::string& name, int mtu) {
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open /dev/net/tun"));
  struct ifreq ifr {};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
    int e = errno;
    close(fd);
    return Fail(Error::FromErrno(e, "TUNSETIFF"));
  }
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    close(fd);
    return Fail(Error::FromErrno(e, "eventfd"));
  }
  return std::unique_ptr<KernelTun>(new KernelTun(fd, wake, ifr.ifr_name, mtu));
}

KernelTun::~KernelTun() {
  (void)Close();
  close(fd_);
  close(wake_);
}

bool KernelTun::WaitFor(short events) {
  struct pollfd p[2] = {{fd_, events, 0}, {wake_, POLLIN, 0}};
  for (;;) {
    if (closing_) return false;
    int n = poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (p[1].revents != 0 || closing_) return false;
    return true;
  }
}

Result<size_t> KernelTun::Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) {
  std::span<uint8_t> b = bufs[0];
  for (;;) {
    if (closing_) return Fail(Error::Closed());
    ssize_t n = read(fd_, b.data() + offset, b.size() - offset);
    if (n >= 0) {
      sizes[0] = static_cast<size_t>(n);
      return size_t{1};
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Fail(Error::FromErrno(errno, "read tun"));
    if (!WaitFor(POLLIN)) return Fail(Error::Closed());
  }
}

Result<size_t> KernelTun::Write(std::span<const std::span<uint8_t>> bufs, size_t offset) {
  size_t done = 0;
  for (auto b : bufs) {
    for (;;) {
      if (closing_) return Fail(Error::Closed());
      ssize_t n = write(fd_, b.data() + offset, b.size() - offset);
      if (n >= 0) {
        if (static_cast<size_t>(n) != b.size() - offset) return Fail(Error::ShortWrite());
        break;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return Fail(Error::FromErrno(errno, "write tun"));
      if (!WaitFor(POLLOUT)) return Fail(Error::Closed());
    }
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
  uint64_t one = 1;
  (void)!write(wake_, &one, sizeof one);
  cv_.notify_all();
  return Ok();
}

}  // namespace quorval::wireguard::testing
