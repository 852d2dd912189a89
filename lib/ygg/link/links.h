// SPDX-License-Identifier: GPL-3.0-or-later
// Links: dialling each configured peer (and, for the test peer, accepting
// connections), the version handshake, and handing the link to the network
// layer; redialling with back-off when a link drops or a peer is unreachable.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/thread_annotations.h"
#include "lib/ygg/link/conn.h"
#include "lib/ygg/link/meta.h"
#include "lib/ygg/link/peer_status.h"
#include "lib/ygg/link/quic_endpoint.h"
#include "lib/ygg/link/quic_tls.h"
#include "lib/ygg/link/uri.h"
#include "lib/ygg/types/network.h"

namespace quorval::ygg {

inline constexpr std::chrono::seconds kDialTimeout{5};
inline constexpr std::chrono::seconds kHandshakeTimeout{6};
// The first wait before a redial once a link has been up; a peer never linked waits 2 s.
inline constexpr std::chrono::milliseconds kRedialAfterLink{500};

// Sends our meta message and reads the peer's (the caller bounds it with a deadline), then checks
// the version, that the peer is not ourselves, and the pinned keys. Returns the peer's meta.
Result<Meta> ExchangeMeta(ByteStream& stream, const PrivateKey& key, const LinkOptions& options);

class Links {
 public:
  // quic may be null when no quic:// peer or listener is configured.
  Links(const PrivateKey& key, Network& network, std::shared_ptr<TlsContext> tls_client,
        std::shared_ptr<TlsContext> tls_server, std::shared_ptr<const QuicTls> quic = nullptr);
  ~Links();
  Links(const Links&) = delete;
  Links& operator=(const Links&) = delete;

  // Called on the link's thread after each completed handshake (set before the first AddPeer).
  void OnLinkUp(std::function<void()> fn) { on_link_up_ = std::move(fn); }
  // Validates the URI and starts dialling it in the background.
  Status AddPeer(const PeerOption& peer, std::chrono::seconds default_max_backoff) EXCLUDES(mu_);
  // Starts accepting links on a tcp://, tls:// or quic:// URI; returns the bound port.
  Result<uint16_t> Listen(const std::string& uri) EXCLUDES(mu_);

  std::vector<PeerStatus> Statuses() const EXCLUDES(mu_);
  // Ends the back-off of every peer that is waiting to redial.
  void RetryNow() EXCLUDES(mu_);
  // Ends every link and joins every thread. Idempotent.
  void Stop() EXCLUDES(mu_);

 private:
  struct Peer;
  struct Inbound;
  struct Listener;
  void RunPeer(Peer& peer);
  // Dials and, for tls:// and quic://, runs the TLS handshake.
  Result<std::unique_ptr<LinkStream>> Connect(const Peer& peer);
  // Waits before the next dial, doubling with each failed one; negative backoff: for ever.
  bool WaitBackoff(Peer& peer, int& backoff, bool after_link);
  void RunListener(Listener& listener);
  void RunInbound(Inbound& inbound, bool tls, const LinkOptions& options);
  void ReapInbound();
  // Joins every thread once Stop has set stopped_. Without the lock, as the threads take it:
  // from then on AddPeer and Listen refuse, so the lists change no more once the listeners
  // (the only ones that reap inbound links) are joined, which happens first.
  void JoinAll() NO_THREAD_SAFETY_ANALYSIS;
  // Closes and frees a finished link's stream.
  void Retire(std::unique_ptr<LinkStream> conn);
  // Handshake and network hand-off of one connected stream; updates status.
  Status RunLink(LinkStream& conn, const LinkOptions& options, PeerStatus& status, bool& to_self,
                 bool inbound);

  PrivateKey key_;  // wiped on destruction
  const PublicKey self_;
  Network& network_;
  std::shared_ptr<TlsContext> tls_client_, tls_server_;
  std::shared_ptr<const QuicTls> quic_;
  Context stop_ = Context::WithCancel(Context::Background());
  std::function<void()> on_link_up_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::list<Peer> peers_ GUARDED_BY(mu_);
  std::list<Inbound> inbound_ GUARDED_BY(mu_);
  std::list<Listener> listeners_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
};

}  // namespace quorval::ygg
