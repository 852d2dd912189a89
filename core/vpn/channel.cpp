// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/vpn/channel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "lib/base/wipe.h"

namespace quorval::vpn {

ChannelMessage::~ChannelMessage() {
  if (fd >= 0) close(fd);
}

ChannelMessage::ChannelMessage(ChannelMessage&& other) noexcept
    : value(std::move(other.value)), fd(other.fd) {
  other.fd = -1;
}

int ChannelMessage::TakeFd() {
  int out = fd;
  fd = -1;
  return out;
}

std::string ChannelMessage::Text(std::string_view key) const {
  std::string out;
  for (const auto& [k, v] : value.members) {
    if (k == key && (v.kind == json::Value::Kind::kString || v.kind == json::Value::Kind::kNumber))
      out = v.text;
  }
  return out;
}

Status SendMessage(int sock, std::string_view json_object, int fd) {
  if (json_object.size() > kMaxChannelMessage) return Fail("channel: message too large");
  iovec iov{const_cast<char*>(json_object.data()), json_object.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  for (;;) {
    ssize_t n = sendmsg(sock, &msg, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::FromErrno(errno, "channel: send"));
    if (static_cast<size_t>(n) != json_object.size()) return Fail(Error::ShortWrite());
    return Ok();
  }
}

Result<ChannelMessage> ReceiveMessage(int sock) {
  std::vector<char> buf(kMaxChannelMessage + 1);
  iovec iov{buf.data(), buf.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  for (;;) {
    n = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  if (n < 0) {
    if (errno == ECONNRESET) return Fail(Error::EndOfFile());
    return Fail(Error::FromErrno(errno, "channel: receive"));
  }
  ChannelMessage out;
  std::vector<int> fds;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      fds.push_back(fd);
    }
  }
  auto refuse = [&](const char* why) {
    for (int fd : fds) close(fd);
    return Fail(std::string("channel: ") + why);
  };
  if (n == 0 && fds.empty()) return Fail(Error::EndOfFile());
  if (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) return refuse("message too large");
  if (fds.size() > 1) return refuse("too many descriptors");
  auto v = json::Parse(std::string_view(buf.data(), static_cast<size_t>(n)));
  // The start message carries the profile's keys.
  Wipe(buf.data(), static_cast<size_t>(n));
  if (!v || v->kind != json::Value::Kind::kObject) return refuse("malformed message");
  out.value = std::move(*v);
  if (!fds.empty()) out.fd = fds[0];
  return out;
}

Status ChannelPair(int out[2]) {
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, out) != 0)
    return Fail(Error::FromErrno(errno, "socketpair"));
  const int size = static_cast<int>(kMaxChannelMessage) * 2;
  for (int i = 0; i < 2; ++i) {
    // Forcing needs privileges; where they are missing the plain limit applies.
    if (setsockopt(out[i], SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
      setsockopt(out[i], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  return Ok();
}

}  // namespace quorval::vpn
