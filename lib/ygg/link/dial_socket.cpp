// SPDX-License-Identifier: GPL-3.0-or-later
#include "lib/ygg/link/dial_socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace quorval::ygg {

bool UnusablePeerAddress(const sockaddr* sa) {
  if (sa->sa_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    return IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_MULTICAST(&a);
  }
  if (sa->sa_family == AF_INET) {
    const uint32_t a = ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
    return a == 0 || (a >> 28) == 0xe;
  }
  return true;
}

Result<int> OpenDialSocket(int domain, int type, int protocol, const DialVia& via) {
  int fd = -1;
  if (via.open_socket) {
    auto opened = via.open_socket(domain, type, protocol);
    if (!opened) return Fail(opened.error());
    fd = *opened;
    // An opener may hand over a descriptor made elsewhere: set what the links rely on here.
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
      Error err = Error::FromErrno(errno, "socket");
      close(fd);
      return Fail(err);
    }
  } else {
    fd = socket(domain, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    if (fd < 0) return Fail(Error::FromErrno(errno, "socket"));
  }
  const std::string& dev = via.source_interface;
  if (!dev.empty() &&
      setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, dev.c_str(), static_cast<socklen_t>(dev.size())) != 0) {
    Error err = Error::FromErrno(errno, "bind to " + dev);
    close(fd);
    return Fail(err);
  }
  return fd;
}

Result<AddressList> Resolve(const std::string& host, uint16_t port, int type, int protocol, bool passive) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = type;
  hints.ai_protocol = protocol;
  if (passive) hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  const char* name = passive && host.empty() ? nullptr : host.c_str();
  if (int rc = getaddrinfo(name, service.c_str(), &hints, &res); rc != 0) {
    return Fail((passive ? "listen " : "lookup ") + host + ": " + gai_strerror(rc));
  }
  return AddressList(res, freeaddrinfo);
}

Status DialEachAddress(const std::string& host, uint16_t port, int type, int protocol, const DialVia& via,
                       const Context& stop, const DialAttempt& attempt) {
  auto list = Resolve(host, port, type, protocol, false);
  if (!list) return Fail(list.error());
  Error last("peer has no suitable addresses");
  for (addrinfo* ai = list->get(); ai; ai = ai->ai_next) {
    if (UnusablePeerAddress(ai->ai_addr)) continue;
    if (stop.Done()) return Fail(Error::Closed());
    auto opened = OpenDialSocket(ai->ai_family, type, protocol, via);
    if (!opened) {
      last = opened.error();
      continue;
    }
    auto st = attempt(ai->ai_addr, ai->ai_addrlen, *opened);
    if (st) return Ok();
    if (st.error().kind() == ErrorKind::kClosed) return st;
    last = st.error();
  }
  return Fail(last);
}

}  // namespace quorval::ygg
