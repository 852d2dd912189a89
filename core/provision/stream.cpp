// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/provision/stream.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace quorval::provision {
namespace {

// How often a connect in progress looks at its context.
constexpr int kPollSliceMs = 100;

std::string DialText(const std::string& host, int port) {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return "dial tcp " + h + ":" + std::to_string(port);
}

// One address: a non-blocking connect, watched until it ends or ctx does.
Result<int> ConnectOne(const Context& ctx, const addrinfo* ai) {
  int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) return Fail(Error::FromErrno(errno, "socket"));
  if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
    int e = errno;
    close(fd);
    return Fail(Error::FromErrno(e, "connect"));
  }
  for (;;) {
    if (auto err = ctx.Err()) {
      close(fd);
      return Fail(*err);
    }
    pollfd p{fd, POLLOUT, 0};
    int n = poll(&p, 1, kPollSliceMs);
    if (n < 0 && errno != EINTR) {
      int e = errno;
      close(fd);
      return Fail(Error::FromErrno(e, "poll"));
    }
    if (n > 0) break;
  }
  int soerr = 0;
  socklen_t len = sizeof soerr;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
  if (soerr != 0) {
    close(fd);
    return Fail(Error::FromErrno(soerr, "connect"));
  }
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace

void Stream::Shutdown() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
}

void Stream::Close() {
  std::function<void()> on_close;
  {
    std::lock_guard lock(mu_);
    if (fd_ >= 0) {
      shutdown(fd_, SHUT_RDWR);
      close(fd_);
      fd_ = -1;
    }
    on_close = std::move(on_close_);
    on_close_ = nullptr;
  }
  if (on_close) on_close();
}

Result<std::unique_ptr<Stream>> DialTCP(const Context& ctx, const std::string& host, int port) {
  if (auto err = ctx.Err()) return Fail(*err);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    std::string why = rc == EAI_SYSTEM ? Error::FromErrno(errno).text() : gai_strerror(rc);
    return Fail(DialText(host, port) + ": lookup " + host + ": " + why);
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(list, freeaddrinfo);
  std::optional<Error> last;
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    auto fd = ConnectOne(ctx, ai);
    if (fd) return std::make_unique<Stream>(*fd, nullptr);
    if (fd.error().Is(ErrorKind::kCanceled) || fd.error().Is(ErrorKind::kDeadlineExceeded))
      return Fail(fd.error());
    last = fd.error();
  }
  if (!last) return Fail(DialText(host, port) + ": no address");
  return Fail(Error::Wrap(DialText(host, port) + ": ", *last));
}

}  // namespace quorval::provision
