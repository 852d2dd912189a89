// SPDX-License-Identifier: GPL-3.0-or-later
#include "lib/ygg/link/quic_conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace quorval::ygg {
namespace {

// Flow-control windows: what a peer may have in flight towards us before we read it.
constexpr uint64_t kStreamWindow = 1 << 20;
constexpr uint64_t kConnWindow = 3 << 19;
constexpr uint64_t kMaxStreamWindow = 8 << 20;
constexpr uint64_t kMaxConnWindow = 12 << 20;
// Written bytes kept until acknowledged; Write blocks beyond this.
constexpr uint64_t kSendBuffer = 2 << 20;
constexpr size_t kChunk = 64 * 1024;
constexpr size_t kMaxPacket = 65527;
constexpr size_t kBatch = 16;  // packets per send

uint64_t NowNs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

int64_t ToNs(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

ngtcp2_duration Ns(std::chrono::nanoseconds d) { return static_cast<ngtcp2_duration>(d.count()); }

ngtcp2_cid RandomCid() {
  ngtcp2_cid cid;
  cid.datalen = QuicConn::kCidLength;
  randombytes_buf(cid.data, cid.datalen);
  return cid;
}

std::string CloseErrorText(const ngtcp2_connection_close_error& e) {
  std::string text;
  if (e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    text = "QUIC connection closed by the peer (application code " + std::to_string(e.error_code) + ")";
  } else if (e.error_code >= 0x100 && e.error_code < 0x200) {
    text = "QUIC handshake refused by the peer (TLS alert " + std::to_string(e.error_code - 0x100) + ")";
  } else {
    text = "QUIC connection closed by the peer (code " + std::to_string(e.error_code) + ")";
  }
  if (e.reasonlen > 0) {
    std::string reason(reinterpret_cast<const char*>(e.reason), std::min<size_t>(e.reasonlen, 200));
    for (char& c : reason) {
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '?';
    }
    text += ": " + reason;
  }
  return text;
}

}  // namespace

std::string SocketAddress::Text() const {
  char host[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET6) {
    auto* s6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    inet_ntop(AF_INET6, &s6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(s6->sin6_port));
  }
  auto* s4 = reinterpret_cast<const sockaddr_in*>(&storage);
  inet_ntop(AF_INET, &s4->sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(s4->sin_port));
}

std::string SocketAddress::HostKey() const {
  if (storage.ss_family == AF_INET6) {
    auto* s6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    return std::string(reinterpret_cast<const char*>(&s6->sin6_addr), 16);
  }
  auto* s4 = reinterpret_cast<const sockaddr_in*>(&storage);
  return std::string(reinterpret_cast<const char*>(&s4->sin_addr), 4);
}

// ---- creation ----

QuicConn::QuicConn(bool server, const SocketAddress& local, const SocketAddress& remote, Hooks hooks)
    : server_(server), local_(local), remote_(remote), hooks_(std::move(hooks)), packet_(kMaxPacket) {
  ref_.get_conn = ConnOf;
  ref_.user_data = this;
}

QuicConn::~QuicConn() {
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
}

ngtcp2_conn* QuicConn::ConnOf(ngtcp2_crypto_conn_ref* ref) {
  auto* c = static_cast<QuicConn*>(ref->user_data);
  c->AssertHeld();
  return c->conn_;
}

const ngtcp2_callbacks& QuicConn::Callbacks(bool server) {
  static const std::array<ngtcp2_callbacks, 2> kTable = [] {
    ngtcp2_callbacks cb{};
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.recv_stream_data = OnStreamData;
    cb.acked_stream_data_offset = OnAcked;
    cb.stream_open = OnStreamOpen;
    cb.stream_close = OnStreamClose;
    cb.stream_reset = OnStreamReset;
    cb.extend_max_local_streams_bidi = OnExtendStreams;
    cb.extend_max_stream_data = OnExtendStreamData;
    cb.handshake_completed = OnHandshakeCompleted;
    cb.rand = OnRand;
    cb.get_new_connection_id = OnNewCid;
    cb.remove_connection_id = OnRemoveCid;
    ngtcp2_callbacks client = cb, srv = cb;
    client.client_initial = ngtcp2_crypto_client_initial_cb;
    srv.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    return std::array<ngtcp2_callbacks, 2>{client, srv};
  }();
  return kTable[server ? 1 : 0];
}

Result<std::shared_ptr<QuicConn>> QuicConn::Client(const QuicTls& tls, const SocketAddress& local,
                                                   const SocketAddress& remote, Hooks hooks) {
  std::shared_ptr<QuicConn> c(new QuicConn(false, local, remote, std::move(hooks)));
  if (auto st = c->Init(tls, nullptr); !st) return std::unexpected(st.error());
  return c;
}

Result<std::shared_ptr<QuicConn>> QuicConn::Server(const QuicTls& tls, const SocketAddress& local,
                                                   const SocketAddress& remote, const ngtcp2_pkt_hd& initial,
                                                   Hooks hooks) {
  std::shared_ptr<QuicConn> c(new QuicConn(true, local, remote, std::move(hooks)));
  if (auto st = c->Init(tls, &initial); !st) return std::unexpected(st.error());
  return c;
}

Status QuicConn::Init(const QuicTls& tls, const ngtcp2_pkt_hd* initial) {
  auto session = tls.NewSession(server_);
  if (!session) return std::unexpected(session.error());
  tls_ = *session;
  gnutls_session_set_ptr(tls_, &ref_);

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = NowNs();
  settings.handshake_timeout = Ns(kHandshakeTimeout);
  settings.max_window = kMaxConnWindow;
  settings.max_stream_window = kMaxStreamWindow;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_data = kConnWindow;
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_stream_data_uni = 0;
  params.initial_max_streams_uni = 0;
  // The dialler opens the link's one stream; the listener takes exactly one and opens none.
  params.initial_max_streams_bidi = server_ ? 1 : 0;
  params.max_idle_timeout = Ns(kIdleTimeout);

  std::lock_guard lock(mu_);
  ngtcp2_path path = PathLocked(remote_);
  const ngtcp2_cid scid = RandomCid();
  int rv;
  if (server_) {
    params.original_dcid = initial->dcid;
    rv = ngtcp2_conn_server_new(&conn_, &initial->scid, &scid, &path, initial->version, &Callbacks(true),
                                &settings, &params, nullptr, this);
    cids_.emplace_back(initial->dcid.data, initial->dcid.data + initial->dcid.datalen);
  } else {
    const ngtcp2_cid dcid = RandomCid();
    rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &Callbacks(false),
                                &settings, &params, nullptr, this);
  }
  if (rv != 0) {
    conn_ = nullptr;
    return Fail(std::string("QUIC connection: ") + ngtcp2_strerror(rv));
  }
  cids_.emplace_back(scid.data, scid.data + scid.datalen);
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  ngtcp2_conn_set_keep_alive_timeout(conn_, Ns(kKeepAlive));
  return Ok();
}

ngtcp2_path QuicConn::PathLocked(const SocketAddress& remote) {
  ngtcp2_path path{};
  path.local.addr = const_cast<sockaddr*>(local_.get());
  path.local.addrlen = local_.len;
  path.remote.addr = const_cast<sockaddr*>(remote.get());
  path.remote.addrlen = remote.len;
  return path;
}

std::vector<std::vector<uint8_t>> QuicConn::Cids() const {
  std::lock_guard lock(mu_);
  return cids_;
}

// ---- endpoint side ----

void QuicConn::Receive(std::span<const uint8_t> datagram, const SocketAddress& from) {
  std::lock_guard lock(mu_);
  if (dead_) return;
  ngtcp2_path path = PathLocked(from);
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, datagram.data(), datagram.size(), NowNs());
  if (rv != 0) {
    if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
      EndLocked(CloseErrorText(ccerr));
    } else if (rv == NGTCP2_ERR_DROP_CONN) {
      EndLocked("QUIC connection dropped");
    } else {
      FailLocked(rv);
    }
    return;
  }
  OpenStreamLocked();
  // What this packet calls for (acknowledgements, the stream's first bytes) goes out with the
  // endpoint's Tick after the whole batch of datagrams.
}

void QuicConn::Tick() {
  std::lock_guard lock(mu_);
  if (dead_) return;
  if (closing_) {
    FlushLocked();
    return;
  }
  const uint64_t now = NowNs();
  if (ngtcp2_conn_get_expiry(conn_) <= now) {
    if (int rv = ngtcp2_conn_handle_expiry(conn_, now); rv != 0) {
      if (rv == NGTCP2_ERR_IDLE_CLOSE) {
        EndLocked("QUIC connection idle for too long");
      } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        EndLocked("QUIC handshake timed out");
      } else {
        FailLocked(rv);
      }
      return;
    }
  }
  FlushLocked();
}

std::optional<uint64_t> QuicConn::NextTimerNs() const {
  std::lock_guard lock(mu_);
  if (dead_) return std::nullopt;
  if (closing_) return 0;
  return ngtcp2_conn_get_expiry(conn_);
}

void QuicConn::Refuse() {
  std::lock_guard lock(mu_);
  if (!dead_ && !handshake_done_) EndLocked("connection refused");
}

bool QuicConn::finished() const {
  std::lock_guard lock(mu_);
  return dead_;
}

bool QuicConn::ready() const {
  std::lock_guard lock(mu_);
  return ready_ && !dead_;
}

void QuicConn::OpenStreamLocked() {
  if (server_ || stream_ >= 0 || !handshake_done_) return;
  int64_t id = -1;
  if (ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) == 0) {
    stream_ = id;
    ready_ = true;
    cv_.notify_all();
  }
}

void QuicConn::FlushLocked() {
  if (dead_) return;
  if (closing_) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
    SendCloseLocked(ccerr);
    EndLocked("use of closed network connection");
    return;
  }
  const uint64_t now = NowNs();
  const size_t max = std::min(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_), packet_.size());
  // Packets of one size to one address go out together (one system call with segmentation
  // offload); a shorter packet ends a batch.
  size_t used = 0, segment = 0, count = 0;
  SocketAddress batch_to;
  const auto send_batch = [&]() REQUIRES(mu_) {
    if (used > 0) hooks_.send(std::span<const uint8_t>(packet_.data(), used), segment, batch_to);
    used = segment = count = 0;
  };
  bool blocked = false;
  for (int i = 0; i < 4096; ++i) {
    if (count == kBatch || used + max > packet_.size()) send_batch();
    ngtcp2_vec vec[16];
    size_t nvec = 0;
    int64_t sid = -1;
    if (stream_ >= 0 && !blocked && !stream_ended_ && tx_sent_ < tx_end_) {
      uint64_t start = tx_base_;
      for (auto& chunk : tx_) {
        const uint64_t end = start + chunk.size();
        if (end > tx_sent_ && nvec < std::size(vec)) {
          const uint64_t skip = tx_sent_ > start ? tx_sent_ - start : 0;
          vec[nvec].base = chunk.data() + skip;
          vec[nvec].len = chunk.size() - skip;
          ++nvec;
        }
        start = end;
      }
      sid = stream_;
    }
    ngtcp2_ssize written = -1;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const ngtcp2_ssize n =
        ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, packet_.data() + used, max, &written,
                                  NGTCP2_WRITE_STREAM_FLAG_NONE, sid, vec, nvec, now);
    if (n < 0) {
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
          n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        blocked = true;
        continue;
      }
      send_batch();
      FailLocked(static_cast<int>(n));
      return;
    }
    if (written > 0) tx_sent_ += static_cast<uint64_t>(written);
    if (n == 0) break;
    SocketAddress to;
    to.len = static_cast<socklen_t>(ps.path.remote.addrlen);
    std::memcpy(&to.storage, ps.path.remote.addr, to.len);
    const size_t len = static_cast<size_t>(n);
    if (count > 0 && (len > segment || to.len != batch_to.len ||
                      std::memcmp(&to.storage, &batch_to.storage, to.len) != 0)) {
      // It cannot join the batch: send the batch and start a new one with this packet.
      hooks_.send(std::span<const uint8_t>(packet_.data(), used), segment, batch_to);
      std::memmove(packet_.data(), packet_.data() + used, len);
      used = segment = count = 0;
    }
    if (count == 0) {
      segment = len;
      batch_to = to;
    }
    used += len;
    ++count;
    if (len < segment) send_batch();
  }
  send_batch();
  ngtcp2_conn_update_pkt_tx_time(conn_, now);
}

void QuicConn::SendCloseLocked(const ngtcp2_connection_close_error& ccerr) {
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, packet_.data(),
                                                            packet_.size(), &ccerr, NowNs());
  if (n > 0) {
    SocketAddress to;
    to.len = static_cast<socklen_t>(ps.path.remote.addrlen);
    std::memcpy(&to.storage, ps.path.remote.addr, to.len);
    hooks_.send(std::span<const uint8_t>(packet_.data(), static_cast<size_t>(n)), static_cast<size_t>(n), to);
  }
}

void QuicConn::FailLocked(int liberr) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  std::string why;
  if (liberr == NGTCP2_ERR_CRYPTO) {
    const uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
    why = "QUIC handshake failed (TLS alert " + std::to_string(alert) + ")";
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
    why = std::string("QUIC connection failed: ") + ngtcp2_strerror(liberr);
  }
  if (!ngtcp2_conn_is_in_closing_period(conn_) && !ngtcp2_conn_is_in_draining_period(conn_))
    SendCloseLocked(ccerr);
  EndLocked(why);
}

void QuicConn::EndLocked(std::string why) {
  if (dead_) return;
  dead_ = true;
  if (error_.empty()) error_ = std::move(why);
  cv_.notify_all();
  hooks_.wake(0);
}

// ---- link side ----

bool QuicConn::WaitLocked(UniqueLock& lock, const std::function<bool()>& done,
                          std::optional<Clock::time_point> until) {
  while (!done()) {
    const int64_t dl = deadline_ns_.load();
    std::optional<Clock::time_point> limit = until;
    if (dl != 0) {
      const Clock::time_point d{std::chrono::nanoseconds(dl)};
      if (!limit || d < *limit) limit = d;
    }
    if (!limit) {
      cv_.wait_for(lock, std::chrono::milliseconds(500));
    } else {
      if (Clock::now() >= *limit) return done();
      cv_.wait_until(lock, std::min(*limit, Clock::now() + std::chrono::milliseconds(500)));
    }
  }
  return true;
}

Status QuicConn::WaitReady(Clock::time_point until, const Context& stop) {
  UniqueLock lock(mu_);
  while (!ready_ && !dead_) {
    if (stop.Done()) return Fail(Error::Closed());
    if (Clock::now() >= until) return Fail("QUIC handshake timed out");
    cv_.wait_until(lock, std::min(until, Clock::now() + std::chrono::milliseconds(100)));
  }
  if (dead_) return Fail(error_.empty() ? std::string("QUIC connection failed") : error_);
  return Ok();
}

Result<size_t> QuicConn::Read(std::span<uint8_t> buf) {
  UniqueLock lock(mu_);
  const bool ok = WaitLocked(
      lock, [&]() REQUIRES(mu_) { return rx_off_ < rx_.size() || rx_fin_ || dead_ || closing_; },
      std::nullopt);
  if (rx_off_ < rx_.size() && !closing_) {
    const size_t n = std::min(buf.size(), rx_.size() - rx_off_);
    std::memcpy(buf.data(), rx_.data() + rx_off_, n);
    rx_off_ += n;
    if (rx_off_ == rx_.size()) {
      rx_.clear();
      rx_off_ = 0;
    } else if (rx_off_ > (1 << 20)) {
      rx_.erase(rx_.begin(), rx_.begin() + static_cast<ptrdiff_t>(rx_off_));
      rx_off_ = 0;
    }
    if (!dead_) {
      ngtcp2_conn_extend_max_stream_offset(conn_, stream_, n);
      ngtcp2_conn_extend_max_offset(conn_, n);
      FlushLocked();
      if (!dead_) hooks_.wake(ngtcp2_conn_get_expiry(conn_));
    }
    return n;
  }
  if (!ok) return Fail(Error::DeadlineExceeded());
  if (closing_) return Fail(Error::Closed());
  if (rx_fin_) return Fail(Error::EndOfFile());
  return Fail(error_.empty() ? Error::Closed() : Error(error_));
}

Status QuicConn::Write(ByteParts parts) {
  UniqueLock lock(mu_);
  bool unflushed = false;
  for (std::span<const uint8_t> data : parts) {
    while (!data.empty()) {
      const auto room = [&]() REQUIRES(mu_) {
        return tx_end_ - tx_acked_ < kSendBuffer || dead_ || closing_ || stream_ended_;
      };
      // What was appended goes out before waiting for acknowledgements of it.
      if (unflushed && !room()) {
        FlushLocked();
        unflushed = false;
      }
      const auto stall = Clock::now() + kWriteStallTimeout;
      const bool ok = WaitLocked(lock, room, stall);
      if (closing_) return Fail(Error::Closed());
      if (dead_) return Fail(error_.empty() ? Error::Closed() : Error(error_));
      if (stream_ended_) return Fail("QUIC stream closed by the peer");
      if (!ok) {
        if (deadline_ns_.load() != 0 &&
            Clock::now() >= Clock::time_point{std::chrono::nanoseconds(deadline_ns_.load())}) {
          return Fail(Error::DeadlineExceeded());
        }
        return Fail("QUIC write stalled: the peer stopped reading");
      }
      // Small writes fill the last chunk. Its buffer is reserved whole, so the bytes ngtcp2
      // already points at (kept until acknowledged) never move.
      if (tx_.empty() || tx_.back().size() == kChunk) tx_.emplace_back().reserve(kChunk);
      auto& chunk = tx_.back();
      const size_t n = static_cast<size_t>(
          std::min<uint64_t>({data.size(), kChunk - chunk.size(), kSendBuffer - (tx_end_ - tx_acked_)}));
      chunk.insert(chunk.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(n));
      tx_end_ += n;
      data = data.subspan(n);
      unflushed = true;
    }
  }
  if (unflushed) FlushLocked();
  if (!dead_) hooks_.wake(ngtcp2_conn_get_expiry(conn_));
  return Ok();
}

void QuicConn::Close() {
  std::lock_guard lock(mu_);
  if (closing_) return;
  closing_ = true;
  cv_.notify_all();
  FlushLocked();  // sends CONNECTION_CLOSE unless the connection is gone already
}

void QuicConn::SetDeadline(std::optional<Clock::time_point> deadline) {
  deadline_ns_.store(deadline ? std::max<int64_t>(ToNs(*deadline), 1) : 0);
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

// ---- ngtcp2 callbacks (called inside ngtcp2, with mu_ held) ----

int QuicConn::OnStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                           size_t len, void* self, void*) {
  auto* c = static_cast<QuicConn*>(self);
  c->AssertHeld();
  if (id != c->stream_) return 0;  // nothing else can be open; ignore it all the same
  c->rx_.insert(c->rx_.end(), data, data + len);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) c->rx_fin_ = true;
  c->cv_.notify_all();
  return 0;
}

int QuicConn::OnAcked(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* self, void*) {
  auto* c = static_cast<QuicConn*>(self);
  c->AssertHeld();
  if (id != c->stream_) return 0;
  c->tx_acked_ = std::max(c->tx_acked_, offset + len);
  while (!c->tx_.empty() && c->tx_base_ + c->tx_.front().size() <= c->tx_acked_) {
    c->tx_base_ += c->tx_.front().size();
    c->tx_.pop_front();
  }
  c->cv_.notify_all();
  return 0;
}

int QuicConn::OnStreamOpen(ngtcp2_conn* conn, int64_t id, void* self) {
  auto* c = static_cast<QuicConn*>(self);
  c->AssertHeld();
  if (c->server_ && c->stream_ < 0 && ngtcp2_is_bidi_stream(id) && !ngtcp2_conn_is_local_stream(conn, id)) {
    c->stream_ = id;
    c->ready_ = true;
    c->cv_.notify_all();
    c->hooks_.wake(0);
  }
  return 0;
}

int QuicConn::OnStreamClose(ngtcp2_conn*, uint32_t, int64_t id, uint64_t, void* self, void*) {
  auto* c = static_cast<QuicConn*>(self);
  c->AssertHeld();
  if (id == c->stream_) {
    c->stream_ended_ = true;
    c->rx_fin_ = true;
    c->cv_.notify_all();
  }
  return 0;
}

int QuicConn::OnStreamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* self, void*) {
  return OnStreamClose(nullptr, 0, id, 0, self, nullptr);
}

int QuicConn::OnExtendStreams(ngtcp2_conn*, uint64_t, void* self) {
  static_cast<QuicConn*>(self)->hooks_.wake(0);  // the stream can be opened after this packet
  return 0;
}

int QuicConn::OnExtendStreamData(ngtcp2_conn*, int64_t, uint64_t, void* self, void*) {
  static_cast<QuicConn*>(self)->cv_.notify_all();
  return 0;
}

int QuicConn::OnHandshakeCompleted(ngtcp2_conn*, void* self) {
  auto* c = static_cast<QuicConn*>(self);
  c->AssertHeld();
  c->handshake_done_ = true;
  c->cv_.notify_all();
  return 0;
}

void QuicConn::OnRand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { randombytes_buf(dest, len); }

int QuicConn::OnNewCid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void* self) {
  auto* c = static_cast<QuicConn*>(self);
  c->AssertHeld();
  cid->datalen = len;
  randombytes_buf(cid->data, len);
  randombytes_buf(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  c->cids_.emplace_back(cid->data, cid->data + len);
  if (c->hooks_.add_cid) c->hooks_.add_cid(*c, c->cids_.back());
  return 0;
}

int QuicConn::OnRemoveCid(ngtcp2_conn*, const ngtcp2_cid* cid, void* self) {
  auto* c = static_cast<QuicConn*>(self);
  c->AssertHeld();
  std::vector<uint8_t> id(cid->data, cid->data + cid->datalen);
  std::erase(c->cids_, id);
  if (c->hooks_.remove_cid) c->hooks_.remove_cid(id);
  return 0;
}

}  // namespace quorval::ygg
