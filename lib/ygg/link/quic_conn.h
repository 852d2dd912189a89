// SPDX-License-Identifier: GPL-3.0-or-later
// One QUIC connection of a quic:// link and its single bidirectional stream, on ngtcp2.
// The endpoint that owns the UDP socket feeds it datagrams and timer ticks; the link's
// threads read and write the stream. One mutex serialises every call into ngtcp2.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/packet.h"
#include "lib/base/thread_annotations.h"
#include "lib/ygg/link/quic_tls.h"
#include "lib/ygg/types/stream.h"

namespace quorval::ygg {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t len = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  std::string Text() const;     // "1.2.3.4:5" or "[::1]:5"
  std::string HostKey() const;  // the IP alone, to count connections per source
};

class QuicConn {
 public:
  // Connection ids we issue; the listener routes short-header packets by them.
  static constexpr size_t kCidLength = 16;
  static constexpr std::chrono::seconds kIdleTimeout{60};
  static constexpr std::chrono::seconds kKeepAlive{20};
  static constexpr std::chrono::seconds kHandshakeTimeout{10};
  // A write that makes no progress for this long fails and ends the link.
  static constexpr std::chrono::seconds kWriteStallTimeout{20};

  // What the connection needs of its endpoint. Called with the connection's lock held, so the
  // endpoint never calls into a connection while holding its own lock.
  struct Hooks {
    // Sends datagrams of `segment` bytes each (the last may be shorter), packed in `data`.
    std::function<void(std::span<const uint8_t> data, size_t segment, const SocketAddress& to)> send;
    std::function<void(QuicConn& conn, std::span<const uint8_t> cid)> add_cid;
    std::function<void(std::span<const uint8_t> cid)> remove_cid;
    // The connection's state changed, or its next timer is now at `timer_ns` (steady clock);
    // 0 means at once.
    std::function<void(uint64_t timer_ns)> wake;
  };

  static Result<std::shared_ptr<QuicConn>> Client(const QuicTls& tls, const SocketAddress& local,
                                                  const SocketAddress& remote, Hooks hooks);
  // From a client's first Initial packet (already checked with ngtcp2_accept).
  static Result<std::shared_ptr<QuicConn>> Server(const QuicTls& tls, const SocketAddress& local,
                                                  const SocketAddress& remote, const ngtcp2_pkt_hd& initial,
                                                  Hooks hooks);
  ~QuicConn();
  QuicConn(const QuicConn&) = delete;
  QuicConn& operator=(const QuicConn&) = delete;

  // ---- endpoint side ----
  // Takes one datagram; the endpoint calls Tick once it has read what is waiting.
  void Receive(std::span<const uint8_t> datagram, const SocketAddress& from);
  // Runs due timers and sends whatever is pending.
  void Tick();
  // Steady-clock nanoseconds of the next timer; nullopt when finished.
  std::optional<uint64_t> NextTimerNs() const;
  // The dialled address refused the datagrams; ends a connection whose handshake is not done.
  void Refuse();
  bool finished() const;  // closed or failed: the endpoint forgets it
  bool ready() const;     // the stream is open
  const SocketAddress& remote() const { return remote_; }
  std::vector<std::vector<uint8_t>> Cids() const;

  // ---- link side ----
  // Blocks until the stream is open, the connection fails, `until` passes or `stop` ends.
  Status WaitReady(Clock::time_point until, const Context& stop);
  Result<size_t> Read(std::span<uint8_t> buf);
  Status Write(std::span<const uint8_t> data) {
    const std::span<const uint8_t> one[] = {data};
    return Write(ByteParts(one));
  }
  // Every piece goes into the send buffer before the stream is flushed.
  Status Write(ByteParts parts);
  void Close();
  void SetDeadline(std::optional<Clock::time_point> deadline);

 private:
  QuicConn(bool server, const SocketAddress& local, const SocketAddress& remote, Hooks hooks);
  // Runs before the connection is shared with any other thread.
  Status Init(const QuicTls& tls, const ngtcp2_pkt_hd* initial) NO_THREAD_SAFETY_ANALYSIS;
  // ngtcp2 calls back only from inside calls this connection makes with mu_ held.
  void AssertHeld() const ASSERT_CAPABILITY(mu_) {}
  static ngtcp2_conn* ConnOf(ngtcp2_crypto_conn_ref* ref);
  static const ngtcp2_callbacks& Callbacks(bool server);

  void FlushLocked() REQUIRES(mu_);
  void SendCloseLocked(const ngtcp2_connection_close_error& ccerr) REQUIRES(mu_);
  void FailLocked(int liberr) REQUIRES(mu_);
  void EndLocked(std::string why) REQUIRES(mu_);
  void OpenStreamLocked() REQUIRES(mu_);
  ngtcp2_path PathLocked(const SocketAddress& remote) REQUIRES(mu_);
  bool WaitLocked(UniqueLock& lock, const std::function<bool()>& done, std::optional<Clock::time_point> until)
      REQUIRES(mu_);

  // ngtcp2 callbacks.
  static int OnStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                          void* self, void*);
  static int OnAcked(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* self, void*);
  static int OnStreamOpen(ngtcp2_conn*, int64_t id, void* self);
  static int OnStreamClose(ngtcp2_conn*, uint32_t, int64_t id, uint64_t, void* self, void*);
  static int OnStreamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* self, void*);
  static int OnExtendStreams(ngtcp2_conn*, uint64_t, void* self);
  static int OnExtendStreamData(ngtcp2_conn*, int64_t, uint64_t, void* self, void*);
  static int OnHandshakeCompleted(ngtcp2_conn*, void* self);
  static void OnRand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*);
  static int OnNewCid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void* self);
  static int OnRemoveCid(ngtcp2_conn*, const ngtcp2_cid* cid, void* self);

  const bool server_;
  SocketAddress local_, remote_;
  Hooks hooks_;
  ngtcp2_crypto_conn_ref ref_{};

  mutable std::mutex mu_;
  std::condition_variable cv_;
  ngtcp2_conn* conn_ GUARDED_BY(mu_) = nullptr;
  gnutls_session_t tls_ GUARDED_BY(mu_) = nullptr;
  std::vector<std::vector<uint8_t>> cids_ GUARDED_BY(mu_);  // ours, as registered with the endpoint
  int64_t stream_ GUARDED_BY(mu_) = -1;
  bool ready_ GUARDED_BY(mu_) = false;
  bool handshake_done_ GUARDED_BY(mu_) = false;
  bool dead_ GUARDED_BY(mu_) = false;     // nothing more goes through ngtcp2
  bool closing_ GUARDED_BY(mu_) = false;  // Close was called
  bool stream_ended_ GUARDED_BY(mu_) = false;
  std::string error_ GUARDED_BY(mu_);
  std::vector<uint8_t> packet_ GUARDED_BY(mu_);  // outgoing UDP payloads, a batch at a time

  // Received stream bytes not yet read.
  std::vector<uint8_t> rx_ GUARDED_BY(mu_);
  size_t rx_off_ GUARDED_BY(mu_) = 0;
  bool rx_fin_ GUARDED_BY(mu_) = false;
  // Written stream bytes kept until acknowledged: chunks starting at stream offset tx_base_.
  std::deque<std::vector<uint8_t>> tx_ GUARDED_BY(mu_);
  uint64_t tx_base_ GUARDED_BY(mu_) = 0;
  uint64_t tx_acked_ GUARDED_BY(mu_) = 0;
  uint64_t tx_sent_ GUARDED_BY(mu_) = 0;
  uint64_t tx_end_ GUARDED_BY(mu_) = 0;

  std::atomic<int64_t> deadline_ns_{0};
};

}  // namespace quorval::ygg
