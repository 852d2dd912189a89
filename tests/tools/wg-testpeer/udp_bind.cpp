#include "tests/tools/wg-testpeer/udp_bind.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace quorval::wireguard::testing {

struct UdpBind::Socket {
  int fd = -1;
  std::atomic<bool> closed{false};
  ~Socket() {
    if (fd >= 0) close(fd);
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
    // Blocking: one system call per datagram; Close wakes it with shutdown().
    ssize_t n = recvfrom(s.fd, bufs[0].data(), bufs[0].size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (s.closed) return Fail(Error::Closed());
    if (n > 0 || (n == 0 && len != 0 && from.sin6_family == AF_INET6)) {
      std::memcpy(eps[0].ip.data(), &from.sin6_addr, 16);
      eps[0].port = ntohs(from.sin6_port);
      sizes[0] = static_cast<size_t>(n);
      return size_t{1};
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::FromErrno(errno, "recvfrom"));
  }
}

}  // namespace

UdpBind::~UdpBind() { (void)Close(); }

Result<Bind::Opened> UdpBind::Open(uint16_t port) {
  std::lock_guard lock(mu_);
  if (socket_) return Fail(ErrBindAlreadyOpen());
  auto s = std::make_shared<Socket>();
  s->fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s->fd < 0) return Fail(Error::FromErrno(errno, "socket"));
  int off = 0;
  setsockopt(s->fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  int size = kSocketBuffer;
  if (setsockopt(s->fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) < 0) {
    setsockopt(s->fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  if (setsockopt(s->fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) < 0) {
    setsockopt(s->fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  if (mark_ != 0) setsockopt(s->fd, SOL_SOCKET, SO_MARK, &mark_, sizeof mark_);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(port);
  addr.sin6_addr = in6addr_any;
  if (bind(s->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0)
    return Fail(Error::FromErrno(errno, "bind"));
  socklen_t len = sizeof addr;
  getsockname(s->fd, reinterpret_cast<sockaddr*>(&addr), &len);
  socket_ = s;
  current_.store(s.get(), std::memory_order_release);
  Opened opened;
  opened.port = ntohs(addr.sin6_port);
  opened.receivers.push_back([s](std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                 std::span<Endpoint> eps) { return Receive(*s, bufs, sizes, eps); });
  return opened;
}

Status UdpBind::Close() {
  std::lock_guard lock(mu_);
  if (!socket_) return Ok();
  current_.store(nullptr, std::memory_order_release);
  socket_->closed = true;
  // Wakes a receive blocked in recvfrom; the descriptor stays open until the bind goes.
  shutdown(socket_->fd, SHUT_RDWR);
  retired_.push_back(std::move(socket_));
  socket_.reset();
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
  Socket* s = current_.load(std::memory_order_acquire);
  if (s == nullptr) return Fail(Error::Closed());
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(ep.port);
  std::memcpy(&to.sin6_addr, ep.ip.data(), 16);
  for (auto b : bufs) {
    for (;;) {
      ssize_t n = sendto(s->fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      if (n >= 0) break;
      if (errno == EINTR) continue;
      if (s->closed) return Fail(Error::Closed());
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
