#include "tests/tools/wg-testpeer/udp_bind.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace quorval::wireguard::testing {

struct UdpBind::Socket {
  int fd = -1;
  int wake = -1;
  std::atomic<bool> closed{false};
  ~Socket() {
    if (fd >= 0) close(fd);
    if (wake >= 0) close(wake);
  }
};

namespace {

constexpr int kSocketBuffer = 4 << 20;

Result<size_t> Receive(UdpBind::Socket& s, std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                       std::span<Endpoint> eps) {
  for (;;) {
    if (s.closed) return Fail(Error::Closed());
    sockaddr_in6 from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(s.fd, bufs[0].data(), bufs[0].size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n >= 0) {
      std::memcpy(eps[0].ip.data(), &from.sin6_addr, 16);
      eps[0].port = ntohs(from.sin6_port);
      sizes[0] = static_cast<size_t>(n);
      return size_t{1};
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(Error::FromErrno(errno, "recvfrom"));
    struct pollfd p[2] = {{s.fd, POLLIN, 0}, {s.wake, POLLIN, 0}};
    if (poll(p, 2, -1) < 0 && errno != EINTR) return Fail(Error::FromErrno(errno, "poll"));
    if (p[1].revents != 0) return Fail(Error::Closed());
  }
}

}  // namespace

UdpBind::~UdpBind() { (void)Close(); }

Result<Bind::Opened> UdpBind::Open(uint16_t port) {
  std::lock_guard lock(mu_);
  if (socket_) return Fail(ErrBindAlreadyOpen());
  auto s = std::make_shared<Socket>();
  s->fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s->fd < 0) return Fail(Error::FromErrno(errno, "socket"));
  s->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->wake < 0) return Fail(Error::FromErrno(errno, "eventfd"));
  int off = 0;
  setsockopt(s->fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  int size = kSocketBuffer;
  setsockopt(s->fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(s->fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  if (mark_ != 0) setsockopt(s->fd, SOL_SOCKET, SO_MARK, &mark_, sizeof mark_);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(port);
  addr.sin6_addr = in6addr_any;
  if (bind(s->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) return Fail(Error::FromErrno(errno, "bind"));
  socklen_t len = sizeof addr;
  getsockname(s->fd, reinterpret_cast<sockaddr*>(&addr), &len);
  socket_ = s;
  Opened opened;
  opened.port = ntohs(addr.sin6_port);
  opened.receivers.push_back([s](std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                 std::span<Endpoint> eps) { return Receive(*s, bufs, sizes, eps); });
  return opened;
}

Status UdpBind::Close() {
  std::shared_ptr<Socket> s;
  {
    std::lock_guard lock(mu_);
    s.swap(socket_);
  }
  if (s) {
    s->closed = true;
    uint64_t one = 1;
    (void)!write(s->wake, &one, sizeof one);
  }
  return Ok();
}

Status UdpBind::SetMark(uint32_t mark) {
  std::lock_guard lock(mu_);
  mark_ = mark;
  if (socket_ && setsockopt(socket_->fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) < 0) {
    return Fail(Error::FromErrno(errno, "SO_MARK"));
  }
  return Ok();
}

Status UdpBind::Send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep) {
  std::shared_ptr<Socket> s;
  {
    std::lock_guard lock(mu_);
    s = socket_;
  }
  if (!s) return Fail(Error::Closed());
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(ep.port);
  std::memcpy(&to.sin6_addr, ep.ip.data(), 16);
  for (auto b : bufs) {
    for (;;) {
      ssize_t n = sendto(s->fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      if (n >= 0) break;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A full socket buffer: wait for room rather than drop.
        struct pollfd p = {s->fd, POLLOUT, 0};
        poll(&p, 1, 100);
        if (s->closed) return Fail(Error::Closed());
        continue;
      }
      return Fail(Error::FromErrno(errno, "sendto"));
    }
  }
  return Ok();
}

Result<Endpoint> UdpBind::ParseEndpoint(std::string_view text) {
  Endpoint ep;
  if (!wireguard::ParseEndpoint(text, ep)) return Fail("invalid endpoint " + std::string(text));
  return ep;
}

}  // namespace quorval::wireguard::testing
