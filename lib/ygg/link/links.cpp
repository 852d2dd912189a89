// SPDX-License-Identifier: GPL-3.0-or-later
#include "lib/ygg/link/links.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "lib/base/wipe.h"

namespace quorval::ygg {
namespace {

constexpr size_t kMaxInbound = 256;  // concurrent accepted links of a listener node

Status ReadExactly(ByteStream& stream, std::span<uint8_t> buf) {
  while (!buf.empty()) {
    auto n = stream.Read(buf);
    if (!n) return std::unexpected(n.error());
    buf = buf.subspan(*n);
  }
  return Ok();
}

}  // namespace

Result<Meta> ExchangeMeta(ByteStream& stream, const PrivateKey& key, const LinkOptions& options) {
  auto mine = EncodeMeta(key, options.priority, options.password);
  if (!mine) return std::unexpected(mine.error());
  if (auto st = stream.Write(*mine); !st)
    return std::unexpected(Error::Wrap("write handshake: ", st.error()));

  std::array<uint8_t, kMetaHeaderSize> header;
  if (auto st = ReadExactly(stream, header); !st) return std::unexpected(st.error());
  auto len = MetaBodySize(header);
  if (!len) return std::unexpected(len.error());
  std::vector<uint8_t> body(*len);  // at most 65535 bytes
  if (auto st = ReadExactly(stream, body); !st) return std::unexpected(st.error());
  auto meta = DecodeMetaBody(body, options.password);
  if (!meta) return meta;
  if (!MetaCompatible(*meta)) {
    return Fail("remote node incompatible version (local 0.5, remote " + std::to_string(meta->major) + "." +
                std::to_string(meta->minor) + ")");
  }
  if (!options.pinned_keys.empty() && std::find(options.pinned_keys.begin(), options.pinned_keys.end(),
                                                *meta->key) == options.pinned_keys.end()) {
    return Fail("node public key that does not match pinned keys");
  }
  return meta;
}

struct Links::Peer {
  PeerOption option;
  LinkUri uri;
  LinkOptions options;
  std::chrono::seconds max_backoff{60};
  // Under Links::mu_ (the analysis cannot name a mutex of the enclosing object here).
  PeerStatus status;
  LinkStream* active = nullptr;
  bool kick = false;
  std::thread thread;
};

struct Links::Inbound {
  std::unique_ptr<LinkStream> conn;  // a LinkConn unless it came from a quic:// listener
  // Under Links::mu_, as in Peer.
  PeerStatus status;
  bool done = false;
  std::thread thread;
};

struct Links::Listener {
  LinkUri uri;
  LinkOptions options;
  std::unique_ptr<LinkListener> socket;  // tcp:// and tls://
  std::unique_ptr<QuicListener> quic;    // quic://
  std::thread thread;
};

Links::Links(const PrivateKey& key, Network& network, std::shared_ptr<TlsContext> tls_client,
             std::shared_ptr<TlsContext> tls_server, std::shared_ptr<const QuicTls> quic)
    : key_(key),
      self_(PublicKeyOf(key)),
      network_(network),
      tls_client_(std::move(tls_client)),
      tls_server_(std::move(tls_server)),
      quic_(std::move(quic)) {}

Links::~Links() {
  Stop();
  quorval::Wipe(key_.data(), key_.size());
}

Status Links::AddPeer(const PeerOption& option, std::chrono::seconds default_max_backoff) {
  auto uri = ParseLinkUri(option.uri);
  if (!uri) return std::unexpected(uri.error());
  if (uri->scheme != "tcp" && uri->scheme != "tls" && uri->scheme != "quic")
    return Fail("link schema unknown");
  auto options = ParseLinkOptions(*uri);
  if (!options) return std::unexpected(options.error());

  std::lock_guard lock(mu_);
  if (stopped_) return Fail(Error::Closed());
  for (const auto& p : peers_) {
    if (p.uri.Display() == uri->Display() && p.option.via.source_interface == option.via.source_interface) {
      return Ok();  // one link per peer address, as configured first
    }
  }
  Peer& peer = peers_.emplace_back();
  peer.option = option;
  peer.uri = std::move(*uri);
  peer.options = std::move(*options);
  peer.max_backoff = peer.options.max_backoff.value_or(default_max_backoff);
  peer.status.uri = peer.uri.Display();
  peer.status.priority = peer.options.priority;
  peer.thread = std::thread([this, &peer] { RunPeer(peer); });
  return Ok();
}

Result<std::unique_ptr<LinkStream>> Links::Connect(const Peer& peer) {
  if (peer.uri.scheme == "quic") {
    if (!quic_) return Fail("QUIC is not available");
    return DialQuic(peer.uri.host, peer.uri.port, peer.option.via, quic_, kDialTimeout + kHandshakeTimeout,
                    stop_);
  }
  auto conn = LinkConn::DialTcp(peer.uri.host, peer.uri.port, peer.option.via, kDialTimeout, stop_);
  if (!conn) return std::unexpected(conn.error());
  if (peer.uri.scheme == "tls") {
    if (!tls_client_) return Fail("TLS is not available");
    (*conn)->SetDeadline(Clock::now() + kHandshakeTimeout);
    if (auto st = (*conn)->StartTlsClient(*tls_client_, peer.options.sni); !st)
      return std::unexpected(st.error());
    (*conn)->SetDeadline(std::nullopt);
  }
  return std::unique_ptr<LinkStream>(std::move(*conn));
}

namespace {

// How long a refused handshake waits for the peer to read our meta and go.
constexpr std::chrono::milliseconds kRefusalLinger{500};

// After we refuse the peer's meta (password, version, pinned key), ours may still
// be on its way. Over QUIC, closing at once discards what the peer has not yet
// received, and it would see a closed connection instead of the reason (and retry
// later without ever learning it). So give it a moment: read until it closes —
// it refuses our meta just as we refused its — or the linger runs out.
void LingerAfterRefusal(LinkStream& conn) {
  conn.SetDeadline(Clock::now() + kRefusalLinger);
  std::array<uint8_t, 512> scratch;
  for (int i = 0; i < 128; ++i) {  // a peer that keeps sending gets no more than this
    auto n = conn.Read(scratch);
    if (!n || *n == 0) return;
  }
}

}  // namespace

Status Links::RunLink(LinkStream& conn, const LinkOptions& options, PeerStatus& status, bool& to_self,
                      bool inbound) {
  conn.SetDeadline(Clock::now() + kHandshakeTimeout);
  auto meta = ExchangeMeta(conn, key_, options);
  // Refused (not an I/O failure): the side that accepted waits for the dialler to
  // read why and go; the dialler closes at once, which ends that wait.
  if (!meta && inbound && meta.error().Is(ErrorKind::kGeneric)) LingerAfterRefusal(conn);
  conn.SetDeadline(std::nullopt);
  if (!meta) return std::unexpected(meta.error());
  if (*meta->key == self_) {
    to_self = true;
    return Fail("node cannot connect to self");
  }
  const uint8_t priority = std::max(options.priority, meta->priority);
  {
    std::lock_guard lock(mu_);
    status.up = true;
    status.key = *meta->key;
    status.priority = priority;
    status.last_error.clear();
    ++status.connects;
  }
  cv_.notify_all();
  if (on_link_up_) on_link_up_();
  auto st = network_.HandleConn(*meta->key, conn, priority);
  {
    std::lock_guard lock(mu_);
    status.up = false;
  }
  if (!st) return st;
  return Fail("remote side closed the connection");
}

bool Links::WaitBackoff(Peer& peer, int& backoff, bool after_link) {
  if (backoff < 0) {
    UniqueLock lock(mu_);
    cv_.wait(lock, [&]() REQUIRES(mu_) { return stopped_; });
    return false;
  }
  // Since a link that was up ended (the peer restarted, say), the waits start at half a
  // second: the peer is often back at once, and traffic waits meanwhile. A peer that never
  // linked is tried again after 2 s, then 4 s, and so on.
  const std::chrono::milliseconds first = after_link ? kRedialAfterLink : std::chrono::milliseconds(2000);
  const auto wait =
      std::min<std::chrono::milliseconds>(first * (int64_t{1} << std::min(backoff, 20)), peer.max_backoff);
  if (backoff < 32) ++backoff;
  UniqueLock lock(mu_);
  cv_.wait_for(lock, wait, [&]() REQUIRES(mu_) { return stopped_ || peer.kick; });
  peer.kick = false;
  return !stopped_;
}

void Links::RunPeer(Peer& peer) {
  int backoff = 0;
  bool after_link = false;  // a link was up since the last start
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      peer.kick = false;  // a change before this attempt is covered by it
    }
    auto conn = Connect(peer);
    if (!conn) {
      std::lock_guard lock(mu_);
      peer.status.last_error = conn.error().text();
    } else {
      {
        std::lock_guard lock(mu_);
        if (stopped_) return;
        peer.active = conn->get();
      }
      bool to_self = false;
      const uint64_t before = peer.status.connects;
      auto st = RunLink(**conn, peer.options, peer.status, to_self, false);
      {
        std::lock_guard lock(mu_);
        peer.active = nullptr;
        peer.status.last_error = st ? std::string() : st.error().text();
        if (peer.status.connects != before) {  // the handshake succeeded
          backoff = 0;
          after_link = true;
        }
        if (to_self) backoff = -1;  // never worth retrying
      }
      Retire(std::move(*conn));
    }
    if (!WaitBackoff(peer, backoff, after_link)) return;
  }
}

Result<uint16_t> Links::Listen(const std::string& text) {
  auto uri = ParseLinkUri(text);
  if (!uri) return std::unexpected(uri.error());
  if (uri->scheme != "tcp" && uri->scheme != "tls" && uri->scheme != "quic")
    return Fail("link schema unknown");
  if (uri->scheme == "tls" && !tls_server_) return Fail("TLS listener needs a certificate");
  if (uri->scheme == "quic" && !quic_) return Fail("QUIC listener needs a certificate");
  auto options = ParseLinkOptions(*uri);
  if (!options) return std::unexpected(options.error());
  options->pinned_keys.clear();  // listeners take priority= and password= only
  std::unique_ptr<LinkListener> socket;
  std::unique_ptr<QuicListener> quic;
  if (uri->scheme == "quic") {
    auto q = QuicListener::Listen(uri->host, uri->port, quic_);
    if (!q) return std::unexpected(q.error());
    quic = std::move(*q);
  } else {
    auto s = LinkListener::Listen(uri->host, uri->port);
    if (!s) return std::unexpected(s.error());
    socket = std::move(*s);
  }
  std::lock_guard lock(mu_);
  if (stopped_) return Fail(Error::Closed());
  Listener& l = listeners_.emplace_back();
  l.uri = std::move(*uri);
  l.options = std::move(*options);
  l.socket = std::move(socket);
  l.quic = std::move(quic);
  const uint16_t port = l.quic ? l.quic->port() : l.socket->port();
  l.thread = std::thread([this, &l] { RunListener(l); });
  return port;
}

void Links::RunListener(Listener& listener) {
  const bool tls = listener.uri.scheme == "tls";
  for (;;) {
    Result<std::unique_ptr<LinkStream>> conn = Fail(Error::Closed());
    if (listener.quic) {
      conn = listener.quic->Accept(stop_);
    } else if (auto c = listener.socket->Accept(stop_)) {
      conn = std::unique_ptr<LinkStream>(std::move(*c));
    }
    if (!conn) return;
    ReapInbound();
    std::lock_guard lock(mu_);
    if (stopped_) return;
    if (inbound_.size() >= kMaxInbound) continue;  // conn closes as it goes out of scope
    Inbound& in = inbound_.emplace_back();
    in.conn = std::move(*conn);
    in.status.inbound = true;
    in.status.uri = listener.uri.scheme + "://" + in.conn->remote_address();
    in.thread = std::thread([this, &in, tls, options = listener.options] { RunInbound(in, tls, options); });
  }
}

void Links::RunInbound(Inbound& in, bool tls, const LinkOptions& options) {
  Status st = Ok();
  if (tls) {
    in.conn->SetDeadline(Clock::now() + kHandshakeTimeout);
    st = static_cast<LinkConn&>(*in.conn).StartTlsServer(*tls_server_);
  }
  if (st) {
    bool to_self = false;
    st = RunLink(*in.conn, options, in.status, to_self, true);
  }
  in.conn->Close();
  std::lock_guard lock(mu_);
  in.status.last_error = st ? std::string() : st.error().text();
  in.done = true;
}

void Links::ReapInbound() {
  std::list<Inbound> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = inbound_.begin(); it != inbound_.end();) {
      auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), inbound_, it);
      it = next;
    }
  }
  for (auto& in : finished) {
    if (in.thread.joinable()) in.thread.join();
    Retire(std::move(in.conn));
  }
}

void Links::Retire(std::unique_ptr<LinkStream> conn) {
  // The network layer detached the stream before its HandleConn returned, and
  // Stop only reaches streams still listed as active: nobody else holds it now.
  conn->Close();
}

std::vector<PeerStatus> Links::Statuses() const {
  std::lock_guard lock(mu_);
  std::vector<PeerStatus> out;
  for (const auto& p : peers_) out.push_back(p.status);
  for (const auto& in : inbound_) {
    if (!in.done) out.push_back(in.status);
  }
  return out;
}

void Links::RetryNow() {
  {
    std::lock_guard lock(mu_);
    for (auto& p : peers_) p.kick = true;
  }
  cv_.notify_all();
}

void Links::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    for (auto& p : peers_) {
      if (p.active) p.active->Close();
    }
    for (auto& in : inbound_) in.conn->Close();
  }
  stop_.Cancel();
  cv_.notify_all();
  JoinAll();
}

void Links::JoinAll() {
  for (auto& l : listeners_) {
    if (l.thread.joinable()) l.thread.join();
  }
  for (auto& p : peers_) {
    if (p.thread.joinable()) p.thread.join();
  }
  for (auto& in : inbound_) {
    if (in.thread.joinable()) in.thread.join();
  }
}

}  // namespace quorval::ygg
