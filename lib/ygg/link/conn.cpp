// SPDX-License-Identifier: GPL-3.0-or-later
#include "lib/ygg/link/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace quorval::ygg {
namespace {

int64_t ToNs(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

int PollTimeoutMs(std::optional<Clock::time_point> until) {
  if (!until) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left + 1, 1 << 30));
}

std::string AddrText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {};
  uint16_t port = 0;
  if (sa->sa_family == AF_INET6) {
    auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &s6->sin6_addr, host, sizeof host);
    port = ntohs(s6->sin6_port);
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  auto* s4 = reinterpret_cast<const sockaddr_in*>(sa);
  inet_ntop(AF_INET, &s4->sin_addr, host, sizeof host);
  port = ntohs(s4->sin_port);
  return std::string(host) + ":" + std::to_string(port);
}

// Connects a fresh non-blocking TCP socket within the timeout; closes it on failure.
Status ConnectWithin(int fd, const sockaddr* addr, socklen_t addr_len, std::chrono::milliseconds timeout,
                     const Context& stop) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int rc = connect(fd, addr, addr_len);
  if (rc != 0 && errno != EINPROGRESS) {
    Error err = Error::FromErrno(errno, "dial " + AddrText(addr));
    close(fd);
    return Fail(err);
  }
  if (rc == 0) return Ok();
  pollfd fds[2] = {{fd, POLLOUT, 0}, {stop.Fd(), POLLIN, 0}};
  int n;
  do {
    n = poll(fds, 2, static_cast<int>(timeout.count()));
  } while (n < 0 && errno == EINTR);
  if (fds[1].revents) {
    close(fd);
    return Fail(Error::Closed());
  }
  int err = 0;
  socklen_t len = sizeof err;
  if (n == 0) {
    err = ETIMEDOUT;
  } else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
    err = errno;
  }
  if (err != 0) {
    Error failed = Error::FromErrno(err, "dial " + AddrText(addr));
    close(fd);
    return Fail(failed);
  }
  return Ok();
}

// The readiness an OpenSSL call waits for, or 0 where it failed outright.
short SslWaitEvents(int err) {
  if (err == SSL_ERROR_WANT_READ) return POLLIN;
  if (err == SSL_ERROR_WANT_WRITE) return POLLOUT;
  return 0;
}

// A write waits no longer than its deadline, nor than the stall limit since it last
// made progress. The stall clock starts at the first wait after progress, so a write
// that never waits reads no clock.
std::optional<Clock::time_point> WriteUntil(std::optional<Clock::time_point> deadline,
                                            std::optional<Clock::time_point>& stall) {
  if (!stall) stall = Clock::now() + LinkConn::kWriteStallTimeout;
  return deadline ? std::min(*deadline, *stall) : *stall;
}

std::string OpenSslError(const char* what) {
  unsigned long e = ERR_get_error();
  std::string text = what;
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text += std::string(": ") + buf;
  }
  ERR_clear_error();
  return text;
}

// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE when the peer has gone and
// would kill the whole program; this one sends with MSG_NOSIGNAL instead.
int SocketBioWrite(BIO* bio, const char* data, int len) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  BIO_clear_retry_flags(bio);
  ssize_t n = send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int SocketBioRead(BIO* bio, char* data, int len) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  BIO_clear_retry_flags(bio);
  ssize_t n = recv(fd, data, static_cast<size_t>(len), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

long SocketBioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int SocketBioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO* NewSocketBio(int fd) {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quorval link socket");
    BIO_meth_set_write(m, SocketBioWrite);
    BIO_meth_set_read(m, SocketBioRead);
    BIO_meth_set_ctrl(m, SocketBioCtrl);
    BIO_meth_set_create(m, SocketBioCreate);
    return m;
  }();
  BIO* bio = BIO_new(method);
  if (bio) BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  return bio;
}

}  // namespace

// ---- TlsContext ----

Result<std::shared_ptr<TlsContext>> TlsContext::Create(Role role, const std::string& cert_pem,
                                                       const std::string& key_pem) {
  auto out = std::shared_ptr<TlsContext>(new TlsContext());
  out->ctx_ = SSL_CTX_new(role == Role::kClient ? TLS_client_method() : TLS_server_method());
  if (!out->ctx_) return Fail(OpenSslError("TLS context"));
  SSL_CTX* ctx = out->ctx_;
  // Yggdrasil listeners speak TLS 1.3 only; diallers accept 1.2 as well.
  SSL_CTX_set_min_proto_version(ctx, role == Role::kClient ? TLS1_2_VERSION : TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  // Peers present throw-away self-signed certificates; the version handshake authenticates the key.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  if (!cert_pem.empty()) {
    BIO* cb = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
    X509* cert = cb ? PEM_read_bio_X509(cb, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
    EVP_PKEY* key = kb ? PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(kb);
    bool ok = cert && key && SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) return Fail(OpenSslError("TLS certificate"));
  } else if (role == Role::kServer) {
    return Fail("TLS listener needs a certificate");
  }
  return out;
}

TlsContext::~TlsContext() {
  if (ctx_) SSL_CTX_free(ctx_);
}

// ---- LinkConn ----

LinkConn::LinkConn(int fd) : fd_(fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
    remote_ = AddrText(reinterpret_cast<sockaddr*>(&ss));
}

LinkConn::~LinkConn() {
  Close();
  if (ssl_) SSL_free(ssl_);
  if (fd_ >= 0) close(fd_);
}

std::unique_ptr<LinkConn> LinkConn::FromAccepted(int fd) {
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return std::unique_ptr<LinkConn>(new LinkConn(fd));
}

Result<std::unique_ptr<LinkConn>> LinkConn::DialTcp(const std::string& host, uint16_t port,
                                                    const DialVia& via, std::chrono::milliseconds timeout,
                                                    const Context& stop) {
  std::unique_ptr<LinkConn> dialled;
  const auto attempt = [&](const sockaddr* addr, socklen_t addr_len, int fd) -> Status {
    if (auto connected = ConnectWithin(fd, addr, addr_len, timeout, stop); !connected) return connected;
    dialled.reset(new LinkConn(fd));
    return Ok();
  };
  if (auto st = DialEachAddress(host, port, SOCK_STREAM, IPPROTO_TCP, via, stop, attempt); !st)
    return Fail(st.error());
  return dialled;
}

void LinkConn::SetDeadline(std::optional<Clock::time_point> deadline) {
  deadline_ns_.store(deadline ? std::max<int64_t>(ToNs(*deadline), 1) : 0);
}

std::optional<Clock::time_point> LinkConn::deadline() const {
  int64_t ns = deadline_ns_.load();
  if (ns == 0) return std::nullopt;
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
}

LinkConn::Wait LinkConn::WaitFor(short events, std::optional<Clock::time_point> until) {
  for (;;) {
    if (closed_.Done()) return Wait::kClosed;
    pollfd fds[2] = {{fd_, events, 0}, {closed_.Fd(), POLLIN, 0}};
    int n = poll(fds, 2, PollTimeoutMs(until));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wait::kError;
    }
    if (closed_.Done() || fds[1].revents) return Wait::kClosed;
    if (n == 0) {
      if (until && Clock::now() >= *until) return Wait::kTimeout;
      continue;
    }
    return Wait::kReady;  // readiness, hang-up or error: the next call reports which
  }
}

Status LinkConn::Await(short events, std::optional<Clock::time_point> until, const char* what, bool write) {
  Wait w = WaitFor(events, until);
  if (w == Wait::kClosed) return Fail(Error::Closed());
  if (w == Wait::kTimeout) {
    if (write) Close();
    return Fail(Failure(what));
  }
  return Ok();
}

Error LinkConn::Failure(const char* what) {
  if (closed_.Done()) return Error::Closed();
  return Error(std::string(what) + ": i/o timeout", ErrorKind::kDeadlineExceeded);
}

Result<size_t> LinkConn::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  return ssl_ ? ReadTls(buf) : ReadPlain(buf);
}

Status LinkConn::Write(std::span<const uint8_t> data) {
  if (ssl_) return WriteTls(data);
  const std::span<const uint8_t> one[] = {data};
  return WritePlain(one);
}

Result<size_t> LinkConn::ReadPlain(std::span<uint8_t> buf) {
  for (;;) {
    if (closed_.Done()) return Fail(Error::Closed());
    ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return Fail(Error::EndOfFile());
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return Fail(closed_.Done() ? Error::Closed() : Error::FromErrno(errno, "read"));
    }
    if (auto st = Await(POLLIN, deadline(), "read", false); !st) return Fail(st.error());
  }
}

// TLS joins the pieces first: OpenSSL writes from one buffer.
Status LinkConn::WriteParts(ByteParts parts) { return ssl_ ? ByteStream::WriteParts(parts) : WritePlain(parts); }

Status LinkConn::WritePlain(ByteParts parts) {
  constexpr size_t kMaxIov = 64;
  std::optional<Clock::time_point> stall;
  size_t first = 0, skip = 0;  // the piece to send from, and the bytes of it already sent
  while (first < parts.size()) {
    if (closed_.Done()) return Fail(Error::Closed());
    iovec iov[kMaxIov];
    size_t count = 0;
    for (size_t i = first; i < parts.size() && count < kMaxIov; ++i) {
      const size_t from = i == first ? skip : 0;
      if (parts[i].size() == from) continue;
      iov[count].iov_base = const_cast<uint8_t*>(parts[i].data() + from);
      iov[count].iov_len = parts[i].size() - from;
      ++count;
    }
    if (count == 0) break;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    ssize_t n = sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n > 0) {
      auto sent = static_cast<size_t>(n);
      while (first < parts.size() && sent >= parts[first].size() - skip) {
        sent -= parts[first].size() - skip;
        ++first;
        skip = 0;
      }
      skip += sent;
      stall.reset();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return Fail(closed_.Done() ? Error::Closed() : Error::FromErrno(errno, "write"));
    }
    if (auto st = Await(POLLOUT, WriteUntil(deadline(), stall), "write", true); !st) return st;
  }
  return Ok();
}

Status LinkConn::StartTlsClient(const TlsContext& ctx, const std::string& sni) {
  if (auto st = NewSsl(ctx); !st) return st;
  if (!sni.empty()) SSL_set_tlsext_host_name(ssl_, sni.c_str());
  return TlsHandshake(true);
}

Status LinkConn::NewSsl(const TlsContext& ctx) {
  ssl_ = SSL_new(ctx.get());
  BIO* bio = ssl_ ? NewSocketBio(fd_) : nullptr;
  if (!bio) return Fail(OpenSslError("TLS"));
  SSL_set_bio(ssl_, bio, bio);
  return Ok();
}

Status LinkConn::StartTlsServer(const TlsContext& ctx) {
  if (auto st = NewSsl(ctx); !st) return st;
  return TlsHandshake(false);
}

Status LinkConn::TlsHandshake(bool client) {
  for (;;) {
    if (closed_.Done()) return Fail(Error::Closed());
    int err;
    {
      std::lock_guard lock(ssl_mu_);
      ERR_clear_error();
      int rc = client ? SSL_connect(ssl_) : SSL_accept(ssl_);
      if (rc == 1) return Ok();
      err = SSL_get_error(ssl_, rc);
    }
    const short events = SslWaitEvents(err);
    if (events == 0) {
      return Fail("TLS handshake: " +
                  OpenSslError(err == SSL_ERROR_SYSCALL ? "connection failed" : "protocol error"));
    }
    if (auto st = Await(events, deadline(), "TLS handshake", false); !st) return st;
  }
}

Result<size_t> LinkConn::ReadTls(std::span<uint8_t> buf) {
  for (;;) {
    if (closed_.Done()) return Fail(Error::Closed());
    int err;
    {
      std::lock_guard lock(ssl_mu_);
      ERR_clear_error();
      size_t n = 0;
      if (SSL_read_ex(ssl_, buf.data(), buf.size(), &n) == 1) return n;
      err = SSL_get_error(ssl_, 0);
    }
    const short events = SslWaitEvents(err);
    if (events == 0) {
      if (err == SSL_ERROR_ZERO_RETURN) return Fail(Error::EndOfFile());
      if (closed_.Done()) return Fail(Error::Closed());
      if (err == SSL_ERROR_SYSCALL && errno == 0) return Fail(Error::EndOfFile());
      return Fail(OpenSslError("TLS read"));
    }
    if (auto st = Await(events, deadline(), "read", false); !st) return Fail(st.error());
  }
}

Status LinkConn::WriteTls(std::span<const uint8_t> data) {
  std::optional<Clock::time_point> stall;
  while (!data.empty()) {
    if (closed_.Done()) return Fail(Error::Closed());
    int err;
    {
      std::lock_guard lock(ssl_mu_);
      ERR_clear_error();
      size_t n = 0;
      if (SSL_write_ex(ssl_, data.data(), data.size(), &n) == 1) {
        data = data.subspan(n);
        stall.reset();
        continue;
      }
      err = SSL_get_error(ssl_, 0);
    }
    const short events = SslWaitEvents(err);
    if (events == 0) {
      if (closed_.Done()) return Fail(Error::Closed());
      return Fail(OpenSslError("TLS write"));
    }
    if (auto st = Await(events, WriteUntil(deadline(), stall), "write", true); !st) return st;
  }
  return Ok();
}

void LinkConn::Close() {
  if (!closed_.Cancel()) return;
  // The descriptor stays open until destruction so no other thread can reuse its number meanwhile.
  shutdown(fd_, SHUT_RDWR);
}

// ---- LinkListener ----

Result<std::unique_ptr<LinkListener>> LinkListener::Listen(const std::string& host, uint16_t port) {
  auto list = Resolve(host, port, SOCK_STREAM, 0, true);
  if (!list) return Fail(list.error());
  const addrinfo* res = list->get();
  int fd = socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return Fail(Error::FromErrno(errno, "socket"));
  int one = 1, zero = 0;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (res->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (bind(fd, res->ai_addr, res->ai_addrlen) != 0 || listen(fd, 64) != 0) {
    Error e = Error::FromErrno(errno, "listen " + AddrText(res->ai_addr));
    close(fd);
    return Fail(e);
  }
  auto out = std::unique_ptr<LinkListener>(new LinkListener());
  out->fd_ = fd;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  out->port_ = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return out;
}

LinkListener::~LinkListener() {
  if (fd_ >= 0) close(fd_);
}

Result<std::unique_ptr<LinkConn>> LinkListener::Accept(const Context& stop) {
  for (;;) {
    if (stop.Done()) return Fail(Error::Closed());
    int fd = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return LinkConn::FromAccepted(fd);
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        usleep(100000);  // out of descriptors: let links end before accepting more
        continue;
      }
      return Fail(Error::FromErrno(errno, "accept"));
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop.Fd(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return Fail(Error::FromErrno(errno, "poll"));
  }
}

}  // namespace quorval::ygg
