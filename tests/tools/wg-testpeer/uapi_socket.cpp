// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/tools/wg-testpeer/uapi_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace quorval::wireguard::testing {

UapiSocket::UapiSocket(Device& device, std::string name)
    : device_(device), path_("/var/run/wireguard/" + name + ".sock") {
  mkdir("/var/run/wireguard", 0755);
  unlink(path_.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
  mode_t old = umask(0077);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd, 8) == 0;
  umask(old);
  if (!ok) {
    close(fd);
    return;
  }
  fd_ = fd;
  thread_ = std::thread([this] { Serve(); });
}

UapiSocket::~UapiSocket() {
  if (fd_ >= 0) {
    shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(fd_);
    unlink(path_.c_str());
  }
}

void UapiSocket::Serve() {
  for (;;) {
    int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    Handle(conn);
    close(conn);
  }
}

static bool WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = write(fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

void UapiSocket::Handle(int conn) {
  FILE* in = fdopen(dup(conn), "r");
  if (in == nullptr) return;
  char* line = nullptr;
  size_t cap = 0;
  while (getline(&line, &cap, in) > 0) {
    std::string op(line);
    if (op == "get=1\n") {
      if (getline(&line, &cap, in) <= 0 || std::string(line) != "\n") break;
      auto text = device_.IpcGet();
      if (!WriteAll(conn, (text ? *text : std::string("errno=-5\n")) + "\n")) break;
    } else if (op == "set=1\n") {
      std::string body;
      while (getline(&line, &cap, in) > 0 && std::string(line) != "\n") body += line;
      auto st = device_.IpcSet(body);
      if (!WriteAll(conn, st ? "errno=0\n\n" : "errno=-22\n\n")) break;
      std::memset(line, 0, cap);
      std::fill(body.begin(), body.end(), '\0');
    } else {
      break;
    }
  }
  free(line);
  fclose(in);
}

}  // namespace quorval::wireguard::testing
