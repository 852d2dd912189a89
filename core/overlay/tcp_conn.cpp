// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/overlay/tcp_conn.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/overlay/lwip_env.h"

extern "C" {
#include "lwip/ip_addr.h"
#include "lwip/pbuf.h"
#include "lwip/tcp.h"
}

namespace quorval::overlay {
namespace {

constexpr size_t kChunk = 65535;  // tcp_write and tcp_recved take 16-bit lengths

TcpCore* Self(void* arg) { return static_cast<TcpCore*>(arg); }

// lwIP runs its callbacks with the core lock held.
err_t ConnectedCb(void* arg, tcp_pcb*, err_t) {
  lwip::AssertCoreLocked();
  Self(arg)->OnConnected();
  return ERR_OK;
}
err_t RecvCb(void* arg, tcp_pcb*, pbuf* p, err_t) {
  lwip::AssertCoreLocked();
  Self(arg)->OnData(p);
  return ERR_OK;
}
err_t SentCb(void* arg, tcp_pcb*, u16_t) {
  lwip::AssertCoreLocked();
  Self(arg)->OnSent();
  return ERR_OK;
}
void ErrCb(void* arg, err_t err) {
  lwip::AssertCoreLocked();
  Self(arg)->OnError(err);
}

void Detach(tcp_pcb* pcb) {
  tcp_arg(pcb, nullptr);
  tcp_recv(pcb, nullptr);  // lwIP then frees late data itself
  tcp_sent(pcb, nullptr);
  tcp_err(pcb, nullptr);
}

Error ConnectError(err_t err) {
  // A RST answering our SYN is a refusal; ERR_ABRT here means the SYNs ran out.
  if (err == ERR_RST) return Error("connection refused");
  if (err == ERR_ABRT) return Error("connection timed out");
  return Error(lwip::ErrText(err));
}

// Bytes received from lwIP and not yet written to the socket pair.
class Pending {
 public:
  ~Pending() {
    for (pbuf* p : list_) pbuf_free(p);
  }
  bool empty() const { return list_.empty(); }
  void clear() {
    for (pbuf* p : list_) pbuf_free(p);
    list_.clear();
    off_ = 0;
  }
  void push(pbuf* p) { list_.push_back(p); }
  // Writes as much as the socket takes; returns bytes written, or -1 with errno on
  // a broken socket.
  ssize_t flush(int fd) {
    size_t total = 0;
    while (!list_.empty()) {
      iovec iov[64];
      int n = 0;
      size_t skip = off_;
      for (pbuf* q = list_.front(); q != nullptr && n < 64; q = q->next) {
        if (skip >= q->len) {
          skip -= q->len;
          continue;
        }
        iov[n].iov_base = static_cast<uint8_t*>(q->payload) + skip;
        iov[n].iov_len = q->len - skip;
        skip = 0;
        ++n;
      }
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = n;
      ssize_t w = sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (w < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return -1;
      }
      total += w;
      off_ += w;
      if (off_ == list_.front()->tot_len) {
        pbuf_free(list_.front());
        list_.pop_front();
        off_ = 0;
      }
    }
    return static_cast<ssize_t>(total);
  }

 private:
  std::deque<pbuf*> list_;
  size_t off_ = 0;
};

}  // namespace

Result<std::shared_ptr<TcpCore>> TcpCore::Create() {
  auto core = std::shared_ptr<TcpCore>(new TcpCore());
  core->efd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (core->efd_ < 0) return Fail(Error::FromErrno(errno, "eventfd"));
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return Fail(Error::FromErrno(errno, "socketpair"));
  }
  core->user_fd_ = pair[0];
  core->bridge_fd_ = pair[1];
  return core;
}

Status TcpCore::Start(const IPv6Addr& ip, uint16_t port) {
  tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V6);
  if (pcb == nullptr) return Fail(lwip::ErrText(ERR_MEM));
  tcp_arg(pcb, this);
  tcp_err(pcb, ErrCb);
  tcp_recv(pcb, RecvCb);
  tcp_sent(pcb, SentCb);
  tcp_nagle_disable(pcb);  // interactive traffic (SSH) first; the bridge writes in large chunks anyway
  ip_addr_t dst;
  std::memset(&dst, 0, sizeof dst);
  IP_SET_TYPE_VAL(dst, IPADDR_TYPE_V6);
  std::memcpy(ip_2_ip6(&dst)->addr, ip.data(), 16);
  ip6_addr_clear_zone(ip_2_ip6(&dst));
  pcb_ = pcb;
  err_t err = tcp_connect(pcb, &dst, port, ConnectedCb);
  if (err != ERR_OK) {
    EndPcb(kAbort);
    return Fail(ConnectError(err));
  }
  return Ok();
}

TcpCore::~TcpCore() {
  Shutdown(false);
  int ufd = user_fd_.exchange(-1);
  if (ufd >= 0) ::close(ufd);
  if (efd_ >= 0) ::close(efd_);
}

void TcpCore::OnConnected() {
  connected_ = true;
  Wake();
}

void TcpCore::OnData(pbuf* p) {
  if (p == nullptr) {
    rx_fin_ = true;
  } else {
    rx_.push_back(p);
  }
  Wake();
}

void TcpCore::OnSent() { Wake(); }

void TcpCore::OnError(int8_t err) {
  pcb_ = nullptr;  // lwIP has freed it already
  err_ = err;
  Wake();
}

void TcpCore::Wake() {
  uint64_t one = 1;
  (void)!::write(efd_, &one, sizeof one);
}

void TcpCore::WaitWake() {
  pollfd p{efd_, POLLIN, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
  uint64_t v;
  (void)!::read(efd_, &v, sizeof v);
}

Status TcpCore::AwaitConnected(const Context& ctx) {
  auto me = shared_from_this();
  auto after = ctx.AfterFunc([me] { me->Wake(); });
  for (;;) {
    {
      lwip::CoreLock core;
      if (stop_ == kAbort) {  // the stack closed under us
        after.Stop();
        return Fail(Error::Closed());
      }
      if (connected_) break;
      if (pcb_ == nullptr) {
        after.Stop();
        return Fail(ConnectError(err_));
      }
      if (ctx.Done()) EndPcb(kAbort);  // stops further SYNs at once
    }
    if (auto why = ctx.Err()) {
      after.Stop();
      return Fail(*why);
    }
    WaitWake();
  }
  after.Stop();
  std::lock_guard lock(join_mu_);
  bridge_ = std::thread([this] { Run(); });
  return Ok();
}

void TcpCore::EndPcb(Stop how) {
  if (pcb_ == nullptr) return;
  Detach(pcb_);
  if (how == kAbort || tcp_close(pcb_) != ERR_OK) tcp_abort(pcb_);
  pcb_ = nullptr;
}

void TcpCore::Shutdown(bool graceful) {
  bool started;
  {
    std::lock_guard lock(join_mu_);
    started = bridge_.joinable();
  }
  bool drained = false;
  if (graceful && started) {
    // Let the bridge hand what the user wrote before closing to lwIP, which sends it
    // and the FIN on its own; a peer that takes nothing gets a RST after the limit.
    {
      lwip::CoreLock core;
      if (stop_ == kRunning) stop_ = kDraining;
    }
    Wake();
    std::unique_lock lock(done_mu_);
    drained = done_cv_.wait_for(lock, kDrainLimit, [&] { return done_; });
  }
  {
    lwip::CoreLock core;
    stop_ = kAbort;
    EndPcb(graceful && (drained || !started) ? kGraceful : kAbort);
  }
  Wake();
  {
    std::lock_guard lock(join_mu_);
    if (bridge_.joinable()) bridge_.join();
  }
  std::deque<pbuf*> left;
  {
    lwip::CoreLock core;
    left.swap(rx_);
  }
  for (pbuf* p : left) pbuf_free(p);
  std::lock_guard lock(join_mu_);
  if (bridge_fd_ >= 0) {
    ::close(bridge_fd_);
    bridge_fd_ = -1;
  }
}

void TcpCore::Close() {
  std::lock_guard lock(close_mu_);
  int ufd = user_fd_.exchange(-1);
  if (ufd >= 0) {
    // Draining first, so the bridge takes the closed socket for the end of the
    // user's data rather than for a user who went away.
    {
      lwip::CoreLock core;
      if (stop_ == kRunning) stop_ = kDraining;
    }
    ::close(ufd);
  }
  Shutdown(true);
}

void TcpCore::Kill() { Shutdown(false); }

void TcpCore::Run() {
  struct Done {
    TcpCore* self;
    ~Done() {
      std::lock_guard lock(self->done_mu_);
      self->done_ = true;
      self->done_cv_.notify_all();
    }
  } done{this};
  Pending pending;
  std::vector<uint8_t> tx(kChunk);
  size_t tx_len = 0, tx_off = 0;
  size_t acked = 0;  // written to the socket pair, not yet reopened in lwIP's window
  bool fd_eof = false, fd_hup = false, fin_sent = false, fin_delivered = false;
  for (;;) {
    size_t space = 0;
    bool dead = false, peer_fin = false, draining = false;
    {
      lwip::CoreLock core;
      if (stop_ == kAbort) break;
      draining = stop_ == kDraining;
      for (pbuf* p : rx_) pending.push(p);
      rx_.clear();
      if (draining) pending.clear();  // nobody reads any more
      if (pcb_ != nullptr) {
        for (; acked > 0;) {
          auto n = static_cast<u16_t>(std::min(acked, kChunk));
          tcp_recved(pcb_, n);
          acked -= n;
        }
        if (tx_off < tx_len) {
          auto n = static_cast<u16_t>(std::min<size_t>(tx_len - tx_off, tcp_sndbuf(pcb_)));
          if (n > 0 && tcp_write(pcb_, tx.data() + tx_off, n, TCP_WRITE_FLAG_COPY) == ERR_OK) tx_off += n;
          tcp_output(pcb_);
        }
        if (draining && fd_eof && tx_off == tx_len) {
          EndPcb(kGraceful);  // lwIP sends what it holds, then the FIN
        } else if (fd_eof && tx_off == tx_len && !fin_sent) {
          tcp_shutdown(pcb_, 0, 1);
          fin_sent = true;
        }
        if (pcb_ != nullptr && fin_sent && rx_fin_) {
          // Both sides have finished sending: let go of the pcb now, before it can sit
          // out TIME_WAIT and be freed without a word while we still point at it.
          EndPcb(kGraceful);
        } else if (pcb_ != nullptr && tx_off == tx_len && tcp_sndqueuelen(pcb_) < TCP_SND_QUEUELEN) {
          space = tcp_sndbuf(pcb_);
        }
      }
      acked = pcb_ == nullptr ? 0 : acked;
      dead = pcb_ == nullptr;
      peer_fin = rx_fin_;
    }
    if (dead && draining) break;

    ssize_t wrote = pending.flush(bridge_fd_);
    if (wrote < 0) {
      // The user's end is gone: nobody can read what the peer sends any more.
      lwip::CoreLock core;
      if (stop_ == kDraining) {
        pending.clear();
        continue;
      }
      EndPcb(kAbort);
      break;
    }
    acked += wrote;
    if (pending.empty() && peer_fin && !fin_delivered && !draining) {
      ::shutdown(bridge_fd_, SHUT_WR);
      fin_delivered = true;
    }
    if (dead && pending.empty()) break;

    if (!fd_eof && space > 0 && tx_off == tx_len) {
      ssize_t n = ::recv(bridge_fd_, tx.data(), std::min(space, tx.size()), MSG_DONTWAIT);
      if (n > 0) {
        tx_len = static_cast<size_t>(n);
        tx_off = 0;
        continue;
      }
      bool again = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
      // While draining, an empty socket is the end: the user has stopped writing.
      if (!again || draining) {
        fd_eof = true;
        continue;
      }
    }
    if (acked > 0 && !dead) continue;

    pollfd fds[2] = {{efd_, POLLIN, 0}, {fd_hup ? -1 : bridge_fd_, 0, 0}};
    if (!pending.empty()) fds[1].events |= POLLOUT;
    if (!fd_eof && space > 0 && tx_off == tx_len) fds[1].events |= POLLIN;
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      uint64_t v;
      (void)!::read(efd_, &v, sizeof v);
    }
    // A hang-up stays reported; from here on the socket is only tried, not polled.
    if (fds[1].revents & (POLLHUP | POLLERR)) fd_hup = true;
  }
  ::shutdown(bridge_fd_, SHUT_RDWR);
}

}  // namespace quorval::overlay
