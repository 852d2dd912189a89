// SPDX-License-Identifier: GPL-3.0-or-later
// A connected TCP stream for SSH: a socket descriptor that stays valid until
// Close, so that another thread may shut it down at any time to end blocked I/O
// without racing a descriptor number that was closed and reused.
#pragma once

#include <functional>
#include <mutex>

#include "lib/base/context.h"
#include "lib/base/error.h"

namespace quorval::provision {

class Stream {
 public:
  // Owns fd; on_close (may be empty) releases what carries it, such as an overlay connection.
  Stream(int fd, std::function<void()> on_close) : fd_(fd), on_close_(std::move(on_close)) {}
  ~Stream() { Close(); }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  int fd() const { return fd_; }
  // Ends both directions; blocked readers and writers return. Any thread.
  void Shutdown();
  // Idempotent, any thread.
  void Close();

 private:
  std::mutex mu_;
  int fd_;
  std::function<void()> on_close_;
};

// A TCP connection through the host's network to "host:port" (a name is
// resolved by the system's resolver), bounded by ctx.
Result<std::unique_ptr<Stream>> DialTCP(const Context& ctx, const std::string& host, int port);

}  // namespace quorval::provision
