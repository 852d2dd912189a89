// SPDX-License-Identifier: GPL-3.0-or-later
// quic:// carriers: a UDP socket with its own thread that feeds QUIC connections their
// datagrams and timers. A dialled link has a socket of its own; a listener shares one socket
// among its connections and routes datagrams by connection id.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/ygg/link/dial_socket.h"
#include "lib/ygg/link/quic_conn.h"
#include "lib/ygg/link/quic_tls.h"
#include "lib/ygg/types/stream.h"

namespace quorval::ygg {

class QuicEndpoint;

// Limits of a listener: everything a peer can make it hold.
struct QuicListenLimits {
  size_t max_connections = 256;
  size_t max_handshakes_per_source = 8;  // connections of one source IP whose stream is not open yet
};

// Dials host:port over QUIC, trying each usable address within `timeout`; `stop` ending aborts.
// The stream returned is the link's one bidirectional stream.
Result<std::unique_ptr<LinkStream>> DialQuic(const std::string& host, uint16_t port, const DialVia& via,
                                             std::shared_ptr<const QuicTls> tls,
                                             std::chrono::milliseconds timeout, const Context& stop);

class QuicListener {
 public:
  static Result<std::unique_ptr<QuicListener>> Listen(const std::string& host, uint16_t port,
                                                      std::shared_ptr<const QuicTls> tls,
                                                      QuicListenLimits limits = {});
  ~QuicListener();
  QuicListener(const QuicListener&) = delete;
  QuicListener& operator=(const QuicListener&) = delete;

  // Blocks for the next connection whose stream is open; fails once `stop` has ended.
  Result<std::unique_ptr<LinkStream>> Accept(const Context& stop);
  uint16_t port() const { return port_; }
  // Connections the listener holds now (for tests of its limits).
  size_t connections() const;

 private:
  QuicListener() = default;
  std::shared_ptr<QuicEndpoint> endpoint_;
  uint16_t port_ = 0;
};

}  // namespace quorval::ygg
