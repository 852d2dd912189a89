// SPDX-License-Identifier: GPL-3.0-or-later
// Test helpers for quic:// carriers: TLS from a seed, UDP sockets on loopback, and the first
// Initial packet a dialler sends, caught by a socket that never answers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "lib/ygg/link/quic_endpoint.h"
#include "lib/ygg/link/quic_tls.h"
#include "tests/lib/ygg/node_harness.h"

namespace quorval::ygg::testing {

inline std::shared_ptr<const QuicTls> QuicTlsFromSeed(uint8_t seed) {
  CoreConfig cfg = ConfigFromSeed(seed);
  if (!cfg.GenerateSelfSignedCertificate()) return nullptr;
  auto tls = QuicTls::Create(cfg.certificate_pem, cfg.private_key_pem);
  return tls ? *tls : nullptr;
}

// A UDP socket bound to `ip` (a loopback address) on a free port.
class UdpSocket {
 public:
  explicit UdpSocket(const char* ip = "127.0.0.1") {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &sa.sin_addr);
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~UdpSocket() { close(fd_); }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  uint16_t port() const { return port_; }

  void SendTo(uint16_t port, std::span<const uint8_t> data, const char* ip = "127.0.0.1") const {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, ip, &sa.sin_addr);
    (void)sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  // The next datagram, or empty after the timeout.
  std::vector<uint8_t> Receive(std::chrono::milliseconds timeout) const {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return {};
    std::vector<uint8_t> buf(65536);
    ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// The first datagram of a quic:// dial: a client Initial packet with a fresh connection id.
inline std::vector<uint8_t> CaptureInitial(const std::shared_ptr<const QuicTls>& tls) {
  UdpSocket sink;
  Context done = Context::WithCancel(Context::Background());
  std::thread dial([&] { (void)DialQuic("127.0.0.1", sink.port(), {}, tls, std::chrono::seconds(5), done); });
  auto first = sink.Receive(std::chrono::seconds(5));
  done.Cancel();
  dial.join();
  return first;
}

}  // namespace quorval::ygg::testing
