// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/rawtun/file.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace quorval::rawtun {

File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)), name_(std::move(other.name_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)Close();
    fd_ = std::exchange(other.fd_, -1);
    name_ = std::move(other.name_);
  }
  return *this;
}

File::~File() { (void)Close(); }

Status File::Close() {
  int fd = std::exchange(fd_, -1);
  if (fd < 0) return Ok();
  // Linux releases the descriptor even when close reports an error; never retry.
  if (::close(fd) != 0 && errno != EINTR) return Fail(Error::FromErrno(errno, "close " + name_));
  return Ok();
}

namespace {

// Best effort: the interface works with the kernel's default queue too.
void SetQueueLength(const char* ifname, int packets) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return;
  struct ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  std::strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
  ifr.ifr_qlen = packets;
  (void)::ioctl(s, SIOCSIFTXQLEN, &ifr);
  ::close(s);
}

Result<File> Open(std::string_view name, bool offloads) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open /dev/net/tun"));
  struct ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (offloads ? IFF_VNET_HDR : 0);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(Error::FromErrno(err, "TUNSETIFF"));
  }
  // TCP/IPv4 segmentation and checksums left to us: the kernel then hands over
  // whole 64 KB super-packets and takes joined ones (offload.h).
  if (offloads && ::ioctl(fd, TUNSETOFFLOAD, static_cast<unsigned long>(TUN_F_CSUM | TUN_F_TSO4)) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(Error::FromErrno(err, "TUNSETOFFLOAD"));
  }
  SetQueueLength(ifr.ifr_name, kTunQueueLength);
  return File(fd, std::string(name));
}

}  // namespace

Result<File> OpenTun(std::string_view name, TunOffloads offloads) {
  if (name.empty() || name.size() >= IFNAMSIZ) return Fail(Error::FromErrno(EINVAL, "TUNSETIFF"));
  if (offloads == TunOffloads::kTcp) {
    // A kernel without them, or an existing interface made without them, gets plain packets.
    if (auto file = Open(name, true)) return file;
  }
  return Open(name, false);
}

}  // namespace quorval::rawtun
