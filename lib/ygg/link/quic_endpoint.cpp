// SPDX-License-Identifier: GPL-3.0-or-later
#include "lib/ygg/link/quic_endpoint.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>

namespace quorval::ygg {

class QuicEndpoint {
 public:
  QuicEndpoint(int fd, const SocketAddress& local, std::shared_ptr<const QuicTls> tls, bool server,
               QuicListenLimits limits)
      : fd_(fd),
        wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        local_(local),
        tls_(std::move(tls)),
        server_(server),
        limits_(limits) {}
  ~QuicEndpoint() {
    Stop();
    close(fd_);
    if (wake_ >= 0) close(wake_);
  }

  void Start() {
    thread_ = std::thread([self = this] { self->Loop(); });
  }
  void Stop() {
    if (!stopped_.Cancel()) return;
    Wake();
    if (thread_.joinable()) thread_.join();
    std::vector<std::shared_ptr<QuicConn>> conns;
    {
      std::lock_guard lock(mu_);
      conns.swap(conns_);
      by_cid_.clear();
      accept_.clear();
    }
    for (auto& c : conns) c->Close();
    accept_cv_.notify_all();
  }
  void Wake() {
    const uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
  }

  QuicConn::Hooks HooksFor() {
    QuicConn::Hooks h;
    h.send = [this](std::span<const uint8_t> d, size_t segment, const SocketAddress& to) {
      if (d.size() > segment && gso_.load(std::memory_order_relaxed) && SendSegmented(d, segment, to)) return;
      for (size_t off = 0; off < d.size(); off += segment)
        Send(d.subspan(off, std::min(segment, d.size() - off)), to);
    };
    h.wake = [this](uint64_t timer_ns) {
      if (timer_ns < planned_ns_.load()) Wake();
    };
    if (server_) {
      h.add_cid = [this](QuicConn& conn, std::span<const uint8_t> cid) { AddCid(conn, cid); };
      h.remove_cid = [this](std::span<const uint8_t> cid) {
        std::lock_guard lock(mu_);
        by_cid_.erase(std::string(cid.begin(), cid.end()));
      };
    }
    return h;
  }

  // Client endpoints hold exactly one connection.
  void Adopt(std::shared_ptr<QuicConn> conn) {
    std::lock_guard lock(mu_);
    conns_.push_back(std::move(conn));
  }

  Result<std::shared_ptr<QuicConn>> Accept(const Context& stop) {
    for (;;) {
      if (stopped_.Done() || stop.Done()) return Fail(Error::Closed());
      std::shared_ptr<QuicConn> c;
      {
        std::unique_lock lock(mu_);
        if (accept_.empty()) accept_cv_.wait_for(lock, std::chrono::milliseconds(100));
        if (accept_.empty()) continue;
        c = std::move(accept_.front());
        accept_.pop_front();
      }
      if (!c->finished()) return c;  // asked outside our lock: the connection's lock comes first
    }
  }

  size_t connections() const {
    std::lock_guard lock(mu_);
    return conns_.size();
  }
  const SocketAddress& local() const { return local_; }

 private:
  void Send(std::span<const uint8_t> d, const SocketAddress& to) {
    ssize_t n;
    do {
      n = sendto(fd_, d.data(), d.size(), MSG_NOSIGNAL, to.get(), to.len);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The socket buffer is full: wait briefly for room rather than lose the packet outright.
      pollfd p{fd_, POLLOUT, 0};
      if (poll(&p, 1, 5) == 1) (void)sendto(fd_, d.data(), d.size(), MSG_NOSIGNAL, to.get(), to.len);
    }
  }

  // One system call for several datagrams (UDP generic segmentation offload). False, and never
  // tried again, where the kernel or the route does not offer it.
  bool SendSegmented(std::span<const uint8_t> d, size_t segment, const SocketAddress& to) {
    iovec iov{const_cast<uint8_t*>(d.data()), d.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(to.get());
    msg.msg_namelen = to.len;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const uint16_t size = static_cast<uint16_t>(segment);
    std::memcpy(CMSG_DATA(cm), &size, sizeof size);
    for (int attempt = 0; attempt < 2; ++attempt) {
      ssize_t n;
      do {
        n = sendmsg(fd_, &msg, MSG_NOSIGNAL);
      } while (n < 0 && errno == EINTR);
      if (n >= 0) return true;
      if (errno != EAGAIN && errno != EWOULDBLOCK) break;
      pollfd p{fd_, POLLOUT, 0};
      if (poll(&p, 1, 5) != 1) return true;  // dropped, as a full queue would; QUIC recovers
    }
    if (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP) gso_ = false;
    return false;
  }

  // A further id of a connection the endpoint holds.
  void AddCid(QuicConn& conn, std::span<const uint8_t> cid) {
    std::lock_guard lock(mu_);
    for (auto& c : conns_) {
      if (c.get() == &conn) {
        by_cid_[std::string(cid.begin(), cid.end())] = c;
        return;
      }
    }
  }

  // Datagrams read with one system call. Larger ones than a slot (far beyond any path MTU)
  // arrive truncated and are dropped.
  struct RxBatch {
    static constexpr size_t kSlots = 32, kSlotSize = 4096;
    std::vector<uint8_t> data = std::vector<uint8_t>(kSlots * kSlotSize);
    std::array<mmsghdr, kSlots> msgs{};
    std::array<iovec, kSlots> iov{};
    std::array<SocketAddress, kSlots> from{};
  };

  void ReceiveAll(RxBatch& rx) {
    for (int round = 0; round < 8; ++round) {
      for (size_t i = 0; i < RxBatch::kSlots; ++i) {
        rx.iov[i] = {rx.data.data() + i * RxBatch::kSlotSize, RxBatch::kSlotSize};
        rx.msgs[i] = {};
        rx.msgs[i].msg_hdr.msg_iov = &rx.iov[i];
        rx.msgs[i].msg_hdr.msg_iovlen = 1;
        rx.msgs[i].msg_hdr.msg_name = &rx.from[i].storage;
        rx.msgs[i].msg_hdr.msg_namelen = sizeof rx.from[i].storage;
      }
      const int n = recvmmsg(fd_, rx.msgs.data(), RxBatch::kSlots, MSG_DONTWAIT, nullptr);
      if (n < 0) {
        if (errno == ECONNREFUSED && !server_) Refused();
        return;
      }
      for (int i = 0; i < n; ++i) {
        const auto& h = rx.msgs[i].msg_hdr;
        if (h.msg_flags & MSG_TRUNC) continue;
        rx.from[i].len = h.msg_namelen;
        Dispatch(std::span<const uint8_t>(rx.data.data() + i * RxBatch::kSlotSize, rx.msgs[i].msg_len),
                 rx.from[i]);
      }
      if (static_cast<size_t>(n) < RxBatch::kSlots) return;
    }
  }

  void Loop() {
    RxBatch rx;
    std::vector<std::shared_ptr<QuicConn>> conns;  // reused: copying into it keeps its room
    while (!stopped_.Done()) {
      {
        std::lock_guard lock(mu_);
        conns = conns_;
      }
      uint64_t next = UINT64_MAX;
      for (auto& c : conns) {
        if (auto t = c->NextTimerNs()) next = std::min(next, *t);
      }
      // A connection whose timer moved earlier after we read it sees this and wakes us; the
      // second look catches one that moved it in between.
      planned_ns_.store(next);
      for (auto& c : conns) {
        if (auto t = c->NextTimerNs()) next = std::min(next, *t);
      }
      int timeout_ms = -1;
      if (next != UINT64_MAX) {
        const uint64_t now = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
        timeout_ms =
            next <= now ? 0 : static_cast<int>(std::min<uint64_t>((next - now + 999999) / 1000000, 60000));
      }
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      int n = poll(fds, 2, timeout_ms);
      if (n < 0 && errno != EINTR) break;
      if (stopped_.Done()) break;
      if (fds[1].revents) {
        uint64_t v;
        (void)!read(wake_, &v, sizeof v);
      }
      if (fds[0].revents) ReceiveAll(rx);
      {
        std::lock_guard lock(mu_);
        conns = conns_;
      }
      for (auto& c : conns) c->Tick();
      Reap(conns);
    }
  }

  // Nothing listens at the dialled address (ICMP port unreachable): give up the dial at once
  // instead of waiting for the handshake to time out. A link already up ignores it.
  void Refused() {
    for (auto& c : Snapshot()) c->Refuse();
  }

  void Dispatch(std::span<const uint8_t> d, const SocketAddress& from) {
    if (!server_) {
      std::shared_ptr<QuicConn> c;
      {
        std::lock_guard lock(mu_);
        if (!conns_.empty()) c = conns_.front();
      }
      if (c) c->Receive(d, from);
      return;
    }
    ngtcp2_version_cid vc;
    if (ngtcp2_pkt_decode_version_cid(&vc, d.data(), d.size(), QuicConn::kCidLength) != 0) return;
    std::shared_ptr<QuicConn> c;
    {
      std::lock_guard lock(mu_);
      auto it = by_cid_.find(std::string_view(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
      if (it != by_cid_.end()) c = it->second;
    }
    if (c) {
      c->Receive(d, from);
      return;
    }
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, d.data(), d.size()) != 0) return;  // junk, or not a client's first packet
    if (!Admit(from)) return;
    auto conn = QuicConn::Server(*tls_, local_, from, hd, HooksFor());
    if (!conn) return;
    const auto ids = (*conn)->Cids();
    {
      std::lock_guard lock(mu_);
      conns_.push_back(*conn);
      for (const auto& id : ids) by_cid_[std::string(id.begin(), id.end())] = *conn;
    }
    (*conn)->Receive(d, from);
  }

  std::vector<std::shared_ptr<QuicConn>> Snapshot() const {
    std::lock_guard lock(mu_);
    return conns_;
  }

  // Refuses a new connection beyond the listener's limits.
  bool Admit(const SocketAddress& from) {
    auto conns = Snapshot();
    if (conns.size() >= limits_.max_connections) return false;
    const std::string host = from.HostKey();
    size_t handshaking = 0;
    for (const auto& c : conns) {
      if (!c->ready() && c->remote().HostKey() == host) ++handshaking;
    }
    return handshaking < limits_.max_handshakes_per_source;
  }

  // Forgets finished connections and queues newly opened streams for Accept, looking at the
  // connections the loop just ticked. Connection states are read before taking our lock
  // (lock order: a connection's, then ours).
  void Reap(const std::vector<std::shared_ptr<QuicConn>>& conns) {
    auto& finished = reap_finished_;
    auto& ready = reap_ready_;
    finished.clear();
    ready.clear();
    for (const auto& c : conns) {
      if (c->finished()) {
        finished.push_back(c.get());
      } else if (server_ && c->ready()) {
        ready.push_back(c.get());
      }
    }
    if (finished.empty() && ready.empty()) return;
    std::lock_guard lock(mu_);
    for (const QuicConn* c : finished) {
      std::erase_if(by_cid_, [c](const auto& kv) { return kv.second.get() == c; });
      queued_.erase(c);
      std::erase_if(conns_, [c](const auto& p) { return p.get() == c; });
    }
    for (const QuicConn* c : ready) {
      if (!queued_.insert(c).second) continue;
      for (auto& p : conns_) {
        if (p.get() == c) accept_.push_back(p);
      }
      accept_cv_.notify_all();
    }
  }

  const int fd_;
  const int wake_;
  const SocketAddress local_;
  std::shared_ptr<const QuicTls> tls_;
  const bool server_;
  const QuicListenLimits limits_;
  Context stopped_ = Context::WithCancel(Context::Background());  // ends at Stop
  std::atomic<uint64_t> planned_ns_{0};
  std::atomic<bool> gso_{true};  // when the loop next wakes on its own
  std::thread thread_;

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<QuicConn>> conns_;
  // The loop's scratch lists for Reap, kept so that a steady loop allocates nothing.
  std::vector<const QuicConn*> reap_finished_, reap_ready_;
  // Looked up per datagram with a view of its id, so the lookup allocates nothing.
  std::map<std::string, std::shared_ptr<QuicConn>, std::less<>> by_cid_;
  std::set<const QuicConn*> queued_;
  std::deque<std::shared_ptr<QuicConn>> accept_;
  std::condition_variable accept_cv_;
};

namespace {

void PrepareSocket(int fd, int family) {
  const int size = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  // Don't fragment: ngtcp2's path MTU probes must be lost when too large, not split by the kernel.
  if (family == AF_INET6) {
    const int probe = IPV6_PMTUDISC_PROBE;
    setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &probe, sizeof probe);
  }
  const int probe = IP_PMTUDISC_PROBE;
  setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &probe, sizeof probe);
}

// The link's handle on its connection. A dialled link also owns its endpoint.
class QuicStream final : public LinkStream {
 public:
  QuicStream(std::shared_ptr<QuicConn> conn, std::shared_ptr<QuicEndpoint> endpoint, bool owns)
      : conn_(std::move(conn)), endpoint_(std::move(endpoint)), owns_(owns) {}
  ~QuicStream() override {
    conn_->Close();
    if (owns_) endpoint_->Stop();
  }
  Result<size_t> Read(std::span<uint8_t> buf) override { return conn_->Read(buf); }
  Status Write(std::span<const uint8_t> data) override { return conn_->Write(data); }
  Status WriteParts(ByteParts parts) override { return conn_->Write(parts); }
  void Close() override { conn_->Close(); }
  void SetDeadline(std::optional<Clock::time_point> deadline) override { conn_->SetDeadline(deadline); }
  std::string remote_address() const override { return conn_->remote().Text(); }

 private:
  std::shared_ptr<QuicConn> conn_;
  std::shared_ptr<QuicEndpoint> endpoint_;
  const bool owns_;
};

}  // namespace

Result<std::unique_ptr<LinkStream>> DialQuic(const std::string& host, uint16_t port, const DialVia& via,
                                             std::shared_ptr<const QuicTls> tls,
                                             std::chrono::milliseconds timeout, const Context& stop) {
  std::unique_ptr<LinkStream> dialled;
  std::optional<Error> fatal;  // QUIC itself could not start: no other address would fare better
  const auto attempt = [&](const sockaddr* addr, socklen_t addr_len, int fd) -> Status {
    SocketAddress remote;
    std::memcpy(&remote.storage, addr, addr_len);
    remote.len = addr_len;
    SocketAddress local;
    local.len = sizeof local.storage;
    if (connect(fd, addr, addr_len) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&local.storage), &local.len) != 0) {
      Error err = Error::FromErrno(errno, "dial " + remote.Text());
      close(fd);
      return Fail(err);
    }
    PrepareSocket(fd, addr->sa_family);
    auto endpoint = std::make_shared<QuicEndpoint>(fd, local, tls, false, QuicListenLimits{});
    auto conn = QuicConn::Client(*tls, local, remote, endpoint->HooksFor());
    if (!conn) {
      fatal = conn.error();
      return Fail(Error::Closed());
    }
    endpoint->Adopt(*conn);
    endpoint->Start();
    endpoint->Wake();
    auto ready = (*conn)->WaitReady(Clock::now() + timeout, stop);
    if (ready) {
      dialled.reset(new QuicStream(*conn, endpoint, true));
      return Ok();
    }
    (*conn)->Close();
    endpoint->Stop();
    if (ready.error().kind() == ErrorKind::kClosed) return ready;
    return Fail(Error::Wrap("dial quic://" + remote.Text() + ": ", ready.error()));
  };
  auto st = DialEachAddress(host, port, SOCK_DGRAM, IPPROTO_UDP, via, stop, attempt);
  if (fatal) return std::unexpected(*fatal);
  if (!st) return std::unexpected(st.error());
  return dialled;
}

Result<std::unique_ptr<QuicListener>> QuicListener::Listen(const std::string& host, uint16_t port,
                                                           std::shared_ptr<const QuicTls> tls,
                                                           QuicListenLimits limits) {
  auto list = Resolve(host, port, SOCK_DGRAM, 0, true);
  if (!list) return std::unexpected(list.error());
  const addrinfo* res = list->get();
  int fd = socket(res->ai_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return std::unexpected(Error::FromErrno(errno, "socket"));
  const int zero = 0;
  if (res->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  SocketAddress local;
  local.len = sizeof local.storage;
  if (bind(fd, res->ai_addr, res->ai_addrlen) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&local.storage), &local.len) != 0) {
    auto err = Error::FromErrno(errno, "listen quic://" + host + ":" + std::to_string(port));
    close(fd);
    return std::unexpected(err);
  }
  PrepareSocket(fd, res->ai_family);
  std::unique_ptr<QuicListener> l(new QuicListener());
  l->endpoint_ = std::make_shared<QuicEndpoint>(fd, local, std::move(tls), true, limits);
  l->port_ = ntohs(local.storage.ss_family == AF_INET6
                       ? reinterpret_cast<const sockaddr_in6*>(&local.storage)->sin6_port
                       : reinterpret_cast<const sockaddr_in*>(&local.storage)->sin_port);
  l->endpoint_->Start();
  return l;
}

QuicListener::~QuicListener() {
  if (endpoint_) endpoint_->Stop();
}

Result<std::unique_ptr<LinkStream>> QuicListener::Accept(const Context& stop) {
  auto conn = endpoint_->Accept(stop);
  if (!conn) return std::unexpected(conn.error());
  return std::unique_ptr<LinkStream>(new QuicStream(*conn, endpoint_, false));
}

size_t QuicListener::connections() const { return endpoint_->connections(); }

}  // namespace quorval::ygg
