// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/tools/wg-testpeer/udp_bind.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace quorval::wireguard::testing {

struct UdpBind::Socket {
  int fd = -1;
  std::atomic<bool> closed{false};
  // Cleared when the kernel refuses UDP segmentation offload on this path.
  std::atomic<bool> gso{true};
  ~Socket() {
    if (fd >= 0) close(fd);
  }
};

namespace {

constexpr int kSocketBuffer = 4 << 20;
// Datagrams per recvmmsg/sendmmsg call, as many as the device hands over at once.
constexpr size_t kBatch = 32;

void ToEndpoint(const sockaddr_in6& from, Endpoint& ep) {
  std::memcpy(ep.ip.data(), &from.sin6_addr, 16);
  ep.port = ntohs(from.sin6_port);
}

// Blocks for the first datagram, then takes whatever else is already queued, in
// one system call; Close wakes it with shutdown().
Result<size_t> Receive(UdpBind::Socket& s, std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                       std::span<Endpoint> eps) {
  const size_t want = std::min({bufs.size(), sizes.size(), eps.size(), kBatch});
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iov{};
  std::array<sockaddr_in6, kBatch> from{};
  for (size_t i = 0; i < want; ++i) {
    iov[i] = {bufs[i].data(), bufs[i].size()};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = &from[i];
    msgs[i].msg_hdr.msg_namelen = sizeof from[i];
  }
  for (;;) {
    if (s.closed) return Fail(Error::Closed());
    int n = recvmmsg(s.fd, msgs.data(), static_cast<unsigned>(want), MSG_WAITFORONE, nullptr);
    if (s.closed) return Fail(Error::Closed());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::FromErrno(errno, "recvmmsg"));
    size_t got = 0;
    for (int i = 0; i < n; ++i) {
      // A zero-length datagram has a sender; shutdown() wakes us with neither.
      if (msgs[i].msg_len == 0 && (msgs[i].msg_hdr.msg_namelen == 0 || from[i].sin6_family != AF_INET6)) continue;
      sizes[got] = msgs[i].msg_len;
      if (got != static_cast<size_t>(i)) std::memcpy(bufs[got].data(), bufs[i].data(), msgs[i].msg_len);
      ToEndpoint(from[i], eps[got]);
      ++got;
    }
    if (got > 0) return got;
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

// A run of equal-sized datagrams (the last may be shorter) goes out as one
// segmented send (UDP_SEGMENT), as kernel WireGuard's and wireguard-go's own
// batches cost per run rather than per datagram in routing and source-address
// choice; other datagrams go out one message each, all in one sendmmsg call.
Status UdpBind::Send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep) {
  Socket* s = current_.load(std::memory_order_acquire);
  if (s == nullptr) return Fail(Error::Closed());
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(ep.port);
  std::memcpy(&to.sin6_addr, ep.ip.data(), 16);
  constexpr size_t kMaxRun = 64;
  constexpr size_t kMaxRunBytes = 65000;  // one UDP datagram's length before segmenting
  constexpr size_t kMaxIov = kBatch * 2;
  std::array<mmsghdr, kMaxIov> msgs{};
  std::array<iovec, kMaxIov> iov{};
  union Control {
    char buf[CMSG_SPACE(sizeof(uint16_t))];
    cmsghdr align;
  };
  std::array<Control, kMaxIov> control{};
  while (!bufs.empty()) {
    const bool gso = s->gso.load(std::memory_order_relaxed);
    size_t count = 0, used = 0, taken = 0;
    while (taken < bufs.size() && count < msgs.size() && used < iov.size()) {
      const size_t seg = bufs[taken].size();
      size_t run = 1;
      if (gso && seg > 0) {
        const size_t limit = std::min({kMaxRun, kMaxRunBytes / seg, iov.size() - used});
        while (taken + run < bufs.size() && run < limit && bufs[taken + run].size() == seg) ++run;
        if (taken + run < bufs.size() && run < limit && bufs[taken + run].size() < seg &&
            bufs[taken + run].size() > 0) {
          ++run;
        }
      }
      mmsghdr& m = msgs[count];
      m = {};
      for (size_t i = 0; i < run; ++i) {
        iov[used + i] = {const_cast<uint8_t*>(bufs[taken + i].data()), bufs[taken + i].size()};
      }
      m.msg_hdr.msg_iov = &iov[used];
      m.msg_hdr.msg_iovlen = run;
      m.msg_hdr.msg_name = &to;
      m.msg_hdr.msg_namelen = sizeof to;
      if (run > 1) {
        m.msg_hdr.msg_control = control[count].buf;
        m.msg_hdr.msg_controllen = sizeof control[count].buf;
        cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const auto size = static_cast<uint16_t>(seg);
        std::memcpy(CMSG_DATA(c), &size, sizeof size);
      }
      used += run;
      taken += run;
      ++count;
    }
    int n = sendmmsg(s->fd, msgs.data(), static_cast<unsigned>(count), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (s->closed) return Fail(Error::Closed());
      // A kernel or device without UDP segmentation: send them one by one from now on.
      if (gso && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP)) {
        s->gso.store(false, std::memory_order_relaxed);
        continue;
      }
      return Fail(Error::FromErrno(errno, "sendmmsg"));
    }
    size_t sent = 0;
    for (int i = 0; i < n; ++i) sent += msgs[static_cast<size_t>(i)].msg_hdr.msg_iovlen;
    bufs = bufs.subspan(sent);
  }
  return Ok();
}

Result<Endpoint> UdpBind::ParseEndpoint(std::string_view text) {
  Endpoint ep;
  if (!wireguard::ParseEndpoint(text, ep)) return Fail("invalid endpoint " + std::string(text));
  return ep;
}

}  // namespace quorval::wireguard::testing
