// SPDX-License-Identifier: GPL-3.0-or-later
// TCP connections on lwIP's raw TCP API, each bridged to a kernel socket pair so
// that its user gets a real descriptor. One bridge thread per connection moves
// bytes both ways; lwIP's callbacks only queue and wake it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "lib/base/context.h"
#include "core/overlay/lwip_env.h"
#include "core/overlay/members.h"
#include "core/overlay/socket.h"

struct tcp_pcb;
struct pbuf;

namespace quorval::overlay {

class TcpCore final : public Member, public std::enable_shared_from_this<TcpCore> {
 public:
  // The connection's socket pair and wake-up descriptor.
  static Result<std::shared_ptr<TcpCore>> Create();
  // Starts connecting to ip:port.
  Status Start(const IPv6Addr& ip, uint16_t port) REQUIRES(lwip::core_mutex);
  ~TcpCore() override;

  // Waits, without the core lock, until the handshake ends or ctx does; on success
  // the bridge starts. On failure the attempt is abandoned (no further SYNs).
  Status AwaitConnected(const Context& ctx);

  int fd() const { return user_fd_.load(); }
  int ReleaseFd() { return user_fd_.exchange(-1); }
  // Ends the connection with FIN (or RST when data was left unread) and closes fd().
  void Close();
  // Ends the connection with RST; fd() stays open and reads EOF.
  void Kill() override;

  // lwIP callbacks.
  void OnConnected() REQUIRES(lwip::core_mutex);
  void OnData(pbuf* p) REQUIRES(lwip::core_mutex);
  void OnSent() REQUIRES(lwip::core_mutex);
  void OnError(int8_t err) REQUIRES(lwip::core_mutex);

 private:
  enum Stop : int { kRunning, kDraining, kGraceful, kAbort };
  // How long Close lets the bridge hand over what the user wrote last.
  static constexpr std::chrono::seconds kDrainLimit{3};
  TcpCore() = default;
  void Wake();
  void WaitWake();
  void Shutdown(bool graceful);
  void EndPcb(Stop how) REQUIRES(lwip::core_mutex);
  void Run();

  tcp_pcb* pcb_ GUARDED_BY(lwip::core_mutex) = nullptr;
  bool connected_ GUARDED_BY(lwip::core_mutex) = false;
  int8_t err_ GUARDED_BY(lwip::core_mutex) = 0;
  std::deque<pbuf*> rx_ GUARDED_BY(lwip::core_mutex);
  bool rx_fin_ GUARDED_BY(lwip::core_mutex) = false;
  Stop stop_ GUARDED_BY(lwip::core_mutex) = kRunning;

  int efd_ = -1;        // eventfd: lwIP callbacks and Close wake the bridge with it
  int bridge_fd_ = -1;  // our end of the socket pair, non-blocking
  std::atomic<int> user_fd_{-1};
  std::mutex close_mu_;
  std::mutex join_mu_;
  std::thread bridge_;
  std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool done_ = false;  // the bridge has ended
};

class TcpConn final : public StreamConn {
 public:
  explicit TcpConn(std::shared_ptr<TcpCore> core) : core_(std::move(core)) {}
  ~TcpConn() override { core_->Close(); }
  int fd() const override { return core_->fd(); }
  int ReleaseFd() override { return core_->ReleaseFd(); }
  void Close() override { core_->Close(); }

 private:
  std::shared_ptr<TcpCore> core_;
};

}  // namespace quorval::overlay
