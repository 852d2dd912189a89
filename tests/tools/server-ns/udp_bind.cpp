#include "tests/tools/server-ns/udp_bind.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace quorval::testing {

HostUdpBind::~HostUdpBind() {
  (void)Close();
  for (int fd : spent_) ::close(fd);
}

Result<wireguard::Bind::Opened> HostUdpBind::Open(uint16_t port) {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) return Fail(wireguard::ErrBindAlreadyOpen());
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Error::FromErrno(errno, "socket"));
  int off = 0;
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  int buf = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  sa.sin6_addr = in6addr_any;
  socklen_t len = sizeof sa;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(Error::FromErrno(err, "bind"));
  }
  fd_ = fd;
  Opened opened;
  opened.port = ntohs(sa.sin6_port);
  opened.receivers.push_back([this, fd](std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                        std::span<wireguard::Endpoint> eps) -> Result<size_t> {
    sockaddr_in6 from{};
    socklen_t flen = sizeof from;
    ssize_t n;
    do {
      n = ::recvfrom(fd, bufs[0].data(), bufs[0].size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
    } while (n < 0 && errno == EINTR);
    bool current;
    {
      std::lock_guard lock(mu_);
      current = fd_ == fd;
    }
    if (!current) return Fail(Error::Closed());
    if (n < 0) return Fail(Error::FromErrno(errno, "recvfrom"));
    std::memcpy(eps[0].ip.data(), &from.sin6_addr, 16);
    eps[0].port = ntohs(from.sin6_port);
    sizes[0] = static_cast<size_t>(n);
    return 1;
  });
  return opened;
}

Status HostUdpBind::Close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return Ok();
  // Wakes a blocked recvfrom; the descriptor itself stays until the bind goes.
  ::shutdown(fd_, SHUT_RDWR);
  spent_.push_back(fd_);
  fd_ = -1;
  return Ok();
}

Status HostUdpBind::Send(std::span<const std::span<const uint8_t>> bufs, const wireguard::Endpoint& ep) {
  int fd;
  {
    std::lock_guard lock(mu_);
    fd = fd_;
  }
  if (fd < 0) return Fail(Error::Closed());
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(ep.port);
  std::memcpy(&to.sin6_addr, ep.ip.data(), 16);
  for (const auto& b : bufs) {
    if (::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
      return Fail(Error::FromErrno(errno, "sendto"));
  }
  return Ok();
}

Result<wireguard::Endpoint> HostUdpBind::ParseEndpoint(std::string_view text) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return Fail("bad endpoint");
  std::string host(text.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int port = std::atoi(std::string(text.substr(colon + 1)).c_str());
  if (port <= 0 || port > 65535) return Fail("bad endpoint");
  wireguard::Endpoint ep;
  ep.port = static_cast<uint16_t>(port);
  in_addr v4;
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    ep.ip[10] = ep.ip[11] = 0xff;
    std::memcpy(ep.ip.data() + 12, &v4, 4);
  } else if (inet_pton(AF_INET6, host.c_str(), ep.ip.data()) != 1) {
    return Fail("bad endpoint");
  }
  return ep;
}

}  // namespace quorval::testing
