// SPDX-License-Identifier: GPL-3.0-or-later
// Inside the device: shared state and the routines of device.cpp (life cycle,
// timers), send.cpp (TUN to transport), receive.cpp (transport to TUN and the
// handshake worker) and uapi.cpp (configuration).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "lib/base/context.h"
#include "lib/wireguard/allowed_ips.h"
#include "lib/wireguard/clock.h"
#include "lib/wireguard/cookie.h"
#include "lib/wireguard/device.h"
#include "lib/wireguard/handshake_queue.h"
#include "lib/wireguard/index_table.h"
#include "lib/wireguard/noise.h"
#include "lib/wireguard/peer.h"
#include "lib/wireguard/ratelimiter.h"

namespace quorval::wireguard {

using crypto::Key;

inline constexpr size_t kMaxPeers = 1 << 16;
// Room for the largest datagram or TUN packet plus header, padding and tag.
inline constexpr size_t kPacketBufferSize = kTransportHeaderSize + kMaxSegmentSize + kMaxPaddingSize + 16;
// The most packets taken from the TUN device or the transport in one call.
inline constexpr size_t kMaxBatch = 64;

// Encrypted datagrams of one batch of TUN reads waiting to go to one peer: the
// transport gets them in a single call (one wake-up downstream instead of one per packet).
struct Outbox {
  std::shared_ptr<Peer> peer;
  std::vector<std::span<const uint8_t>> datagrams;  // reserved to kMaxBatch
  int64_t now = 0;
};

// The last route a data routine looked up. Bulk traffic goes to one address
// after another, so most packets skip the lock and the trie.
struct RouteCache {
  uint64_t version = ~uint64_t{0};
  std::array<uint8_t, 16> addr{};
  bool v6 = false;
  std::shared_ptr<Peer> peer;

  bool Matches(uint64_t v, const uint8_t* a, bool is_v6) const {
    return v == version && is_v6 == v6 && std::memcmp(addr.data(), a, is_v6 ? 16 : 4) == 0;
  }
};

// Relaxed counters behind DeviceStats, touched only where a packet is lost.
struct DropCounters {
  std::atomic<uint64_t> tun_read_errors{0}, unroutable{0}, staged_overflow{0}, staged_flushed{0},
      send_errors{0}, receive_errors{0}, handshake_queue_full{0}, rejected{0}, disallowed_source{0},
      tun_write_errors{0};
  static void Add(std::atomic<uint64_t>& c, uint64_t n = 1) { c.fetch_add(n, std::memory_order_relaxed); }
};

struct Device::Impl final : TimerWake {
  Impl(std::unique_ptr<TunDevice> tun, std::unique_ptr<Bind> bind, Logger logger, DeviceOptions options);
  ~Impl() override;

  // device.cpp: life cycle
  void Start();
  Status UpLocked() REQUIRES(ipc_mu);
  void DownLocked() REQUIRES(ipc_mu);
  Status BindUpdateLocked() REQUIRES(ipc_mu);
  void Close();
  void StartPeerLocked(const std::shared_ptr<Peer>& peer) REQUIRES(ipc_mu);
  void StopPeer(Peer& peer);
  void RemovePeerLocked(const crypto::Key& key) REQUIRES(ipc_mu);
  void RemoveAllPeersLocked() REQUIRES(ipc_mu);
  void SetPrivateKeyLocked(const crypto::Key& key) REQUIRES(ipc_mu);
  std::shared_ptr<Peer> LookupPeer(const crypto::Key& key);
  std::shared_ptr<Peer> NewPeerLocked(const crypto::Key& key) REQUIRES(ipc_mu);
  void ZeroAndFlushAll(Peer& peer);
  void DeleteIndices(const std::vector<uint32_t>& indices);
  bool IsUnderLoad();
  void EventRoutine();
  void TimerRoutine();
  void RunTimerActions(const std::shared_ptr<Peer>& peer, const PeerTimers::Actions& a);
  int64_t PlannedWake() const override { return planned_wake.load(std::memory_order_relaxed); }
  void Wake() override;

  // send.cpp
  void TunReadRoutine();
  // One packet read from the TUN device at buf + 16: routes it to its peer and sends it,
  // or with an outbox leaves it there (buf must then stay untouched until Flush).
  void HandleTunPacket(uint8_t* buf, size_t len, RouteCache& cache, Outbox* outbox = nullptr);
  // The peer owning `addr` by the allowed IPs, through the cache.
  // The reference stays valid until the next Route call with the same cache.
  const std::shared_ptr<Peer>& Route(const uint8_t* addr, bool v6, RouteCache& cache);
  void SendPacket(const std::shared_ptr<Peer>& peer, uint8_t* buf, size_t len, Outbox* outbox = nullptr);
  // Hands what the outbox holds to the transport.
  void Flush(Outbox& outbox);
  void SendStaged(const std::shared_ptr<Peer>& peer);
  void SendKeepalive(const std::shared_ptr<Peer>& peer);
  void SendHandshakeInitiation(const std::shared_ptr<Peer>& peer, bool is_retry);
  void SendHandshakeResponse(const std::shared_ptr<Peer>& peer);
  void SendCookieReply(const HandshakeItem& item);
  // Encrypts buf[16 .. 16+len) in place with kp and sends it (or puts it in the outbox).
  // False when kp is used up.
  bool EncryptAndSend(const std::shared_ptr<Peer>& peer, Keypair& kp, uint8_t* buf, size_t len, int64_t now,
                      Outbox* outbox = nullptr);
  // Sends datagrams to the peer's endpoint in one transport call.
  Status SendToPeer(Peer& peer, std::span<const std::span<const uint8_t>> datagrams);
  Status SendToPeer(Peer& peer, const uint8_t* data, size_t len);
  void KeepKeyFreshSending(const std::shared_ptr<Peer>& peer, const Keypair& kp, int64_t now);
  static bool UsableForSending(const Keypair& kp, int64_t now);

  // receive.cpp
  void ReceiveRoutine(ReceiveFunc recv);
  void PacketReceiveRoutine(PacketReceiveFunc recv);
  // After a failed receive: false when the routine is to end, else backs off if
  // failures keep coming.
  bool ReceiveFailed(const Error& error, int& failures);
  void StartReceivers(Bind::Opened& opened) REQUIRES(ipc_mu);
  // One datagram from the transport (decrypted in place when it is transport data); a
  // packet for the TUN device joins to_tun, which goes out in one write per batch (the
  // TUN adapter can then join a flow's segments).
  using TunBatch = std::vector<std::span<uint8_t>>;
  void HandleDatagram(uint8_t* buf, size_t size, const Endpoint& source, RouteCache& cache, TunBatch& to_tun);
  void ReceiveTransport(uint8_t* buf, size_t size, const Endpoint& source, RouteCache& cache, TunBatch& to_tun);
  void WriteToTun(TunBatch& to_tun);
  void HandshakeRoutine();
  void HandleHandshake(HandshakeItem& item);
  void HandleInitiation(HandshakeItem& item);
  void HandleResponse(HandshakeItem& item);
  void HandleCookieReply(HandshakeItem& item);
  bool BeginSession(const std::shared_ptr<Peer>& peer);
  bool AllowedSource(const Peer& peer, const uint8_t* packet, size_t len, size_t& ip_len, RouteCache& cache);

  // uapi.cpp
  Status IpcSet(std::string_view text);
  std::string IpcGet();

  // Per-packet failures are logged at most once a second each, not per packet.
  static bool ErrorLogDue(std::atomic<int64_t>& last, int64_t now) {
    int64_t prev = last.load(std::memory_order_relaxed);
    return now - prev >= kSecond && last.compare_exchange_strong(prev, now);
  }
  std::atomic<int64_t> last_send_error_log{0};
  std::atomic<int64_t> last_tun_error_log{0};
  DropCounters drops;

  void Verbose(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void Errorf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  std::unique_ptr<TunDevice> tun;
  std::unique_ptr<Bind> bind;
  const Logger log;
  const std::shared_ptr<Clock> clock;
  const std::function<int64_t()> jitter;
  std::atomic<int> mtu{1420};

  // Serialises configuration, up, down and close.
  std::mutex ipc_mu;
  bool closed GUARDED_BY(ipc_mu) = false;
  Context closing = Context::WithCancel(Context::Background());  // ends at Close

  std::shared_mutex identity_mu;
  Identity identity;
  CookieChecker cookie_checker;

  std::shared_mutex peers_mu;
  std::map<crypto::Key, std::shared_ptr<Peer>> peers;

  std::shared_mutex routes_mu;
  AllowedIps<std::shared_ptr<Peer>> routes;
  std::atomic<uint64_t> routes_version{0};  // bumped by every change, for RouteCache

  IndexTable indices;

  // Transport state.
  uint16_t listen_port GUARDED_BY(ipc_mu) = 0;  // configured
  uint16_t bound_port GUARDED_BY(ipc_mu) = 0;   // actually bound while up
  uint32_t fwmark GUARDED_BY(ipc_mu) = 0;
  std::atomic<bool> up{false};
  std::vector<std::thread> receivers GUARDED_BY(ipc_mu);

  HandshakeQueue handshake_queue;
  RateLimiter rate_limiter;
  std::atomic<int64_t> under_load_until{0};

  // Timer runner.
  std::mutex timer_mu;
  std::condition_variable timer_cv;
  bool timer_woken = false;
  bool timer_stop = false;
  std::atomic<int64_t> planned_wake{0};

  std::thread event_thread, tun_thread, handshake_thread, timer_thread;
};

}  // namespace quorval::wireguard
