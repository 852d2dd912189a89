// SPDX-License-Identifier: GPL-3.0-or-later
// A link's carrier: a TCP socket, optionally wrapped in TLS. Reads and writes
// may run on two threads at once; Close from any thread wakes both.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/ygg/link/dial_socket.h"
#include "lib/ygg/types/stream.h"

namespace quorval::ygg {

// Shared OpenSSL context holding our self-signed certificate.
class TlsContext {
 public:
  enum class Role { kClient, kServer };
  static Result<std::shared_ptr<TlsContext>> Create(Role role, const std::string& cert_pem,
                                                    const std::string& key_pem);
  ~TlsContext();
  SSL_CTX* get() const { return ctx_; }

 private:
  SSL_CTX* ctx_ = nullptr;
};

class LinkConn final : public LinkStream {
 public:
  // A write that makes no progress for this long fails and ends the link (a peer that stopped reading).
  static constexpr std::chrono::seconds kWriteStallTimeout{20};

  // Resolves host and tries each usable address in turn, each within timeout; stop ending aborts.
  static Result<std::unique_ptr<LinkConn>> DialTcp(const std::string& host, uint16_t port, const DialVia& via,
                                                   std::chrono::milliseconds timeout, const Context& stop);
  // Takes an accepted, connected socket.
  static std::unique_ptr<LinkConn> FromAccepted(int fd);
  ~LinkConn() override;

  // TLS on top of the connected socket, within the deadline (see SetDeadline).
  Status StartTlsClient(const TlsContext& ctx, const std::string& sni);
  Status StartTlsServer(const TlsContext& ctx);

  Result<size_t> Read(std::span<uint8_t> buf) override;
  Status Write(std::span<const uint8_t> data) override;
  Status WriteParts(ByteParts parts) override;
  void Close() override;

  // A deadline for every read and write until cleared (nullopt); used by handshakes.
  void SetDeadline(std::optional<Clock::time_point> deadline) override;
  std::string remote_address() const override { return remote_; }
  bool tls() const { return ssl_ != nullptr; }

 private:
  explicit LinkConn(int fd);
  enum class Wait { kReady, kTimeout, kClosed, kError };
  Wait WaitFor(short events, std::optional<Clock::time_point> until);
  // Waits until the socket is ready for `events`: Ok, or closed, or a timeout of `what`. A write
  // that timed out (a stalled peer) closes the link.
  Status Await(short events, std::optional<Clock::time_point> until, const char* what, bool write);
  Status NewSsl(const TlsContext& ctx);
  Status TlsHandshake(bool client);
  Result<size_t> ReadPlain(std::span<uint8_t> buf);
  Result<size_t> ReadTls(std::span<uint8_t> buf);
  // Plain TCP: every piece with one sendmsg a round, whatever the socket takes each time.
  Status WritePlain(ByteParts parts);
  Status WriteTls(std::span<const uint8_t> data);
  std::optional<Clock::time_point> deadline() const;
  Error Failure(const char* what);

  int fd_ = -1;
  Context closed_ = Context::WithCancel(Context::Background());  // ends at Close, wakes both waits
  std::atomic<int64_t> deadline_ns_{0};                          // steady clock ns; 0 = none
  std::string remote_;
  SSL* ssl_ = nullptr;
  std::mutex ssl_mu_;  // one OpenSSL call at a time on ssl_
};

// A listening TCP socket for the test peer.
class LinkListener {
 public:
  static Result<std::unique_ptr<LinkListener>> Listen(const std::string& host, uint16_t port);
  ~LinkListener();
  // Blocks for the next connection; fails once stop has ended.
  Result<std::unique_ptr<LinkConn>> Accept(const Context& stop);
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace quorval::ygg
