// SPDX-License-Identifier: GPL-3.0-or-later
// The inbound half: transport datagrams to TUN packets, and the handshake
// worker with its flood defences (MAC1, cookies under load, rate limits).
#include <algorithm>
#include <chrono>
#include <cstring>

#include "lib/wireguard/device_impl.h"

namespace quorval::wireguard {

namespace {

// The loop both kinds of transport share: `take` receives a batch and hands each
// datagram to HandleDatagram; `written` runs once the batch is on the TUN.
template <class Take, class Written>
void ReceiveLoop(Device::Impl& d, Take take, Written written) {
  RouteCache cache;
  Device::Impl::TunBatch to_tun;
  to_tun.reserve(kMaxBatch);
  int failures = 0;
  d.Verbose("Routine: receive incoming - started");
  for (;;) {
    Result<size_t> n = take(cache, to_tun);
    if (!n) {
      if (!d.ReceiveFailed(n.error(), failures)) break;
      continue;
    }
    failures = 0;
    d.WriteToTun(to_tun);
    written(*n);
  }
  d.Verbose("Routine: receive incoming - stopped");
}

}  // namespace

void Device::Impl::ReceiveRoutine(ReceiveFunc recv) {
  const size_t batch = std::clamp<size_t>(bind->BatchSize(), 1, kMaxBatch);
  // Left uninitialised: only what packets fill is ever touched (and resident).
  std::unique_ptr<uint8_t[]> storage(new uint8_t[batch * kPacketBufferSize]);
  std::vector<std::span<uint8_t>> bufs(batch);
  for (size_t i = 0; i < batch; ++i) {
    bufs[i] = std::span<uint8_t>(storage.get() + i * kPacketBufferSize, kMaxSegmentSize);
  }
  std::vector<size_t> sizes(batch, 0);
  std::vector<Endpoint> eps(batch);
  ReceiveLoop(
      *this,
      [&](RouteCache& cache, TunBatch& to_tun) -> Result<size_t> {
        auto n = recv(bufs, sizes, eps);
        if (!n) return n;
        for (size_t i = 0; i < *n && i < batch; ++i) {
          if (sizes[i] == 0 || sizes[i] > kMaxSegmentSize) continue;
          HandleDatagram(bufs[i].data(), sizes[i], eps[i], cache, to_tun);
        }
        return n;
      },
      [](size_t) {});
}

void Device::Impl::PacketReceiveRoutine(PacketReceiveFunc recv) {
  const size_t batch = std::clamp<size_t>(bind->BatchSize(), 1, kMaxBatch);
  std::vector<Packet> packets(batch);
  std::vector<Endpoint> eps(batch);
  ReceiveLoop(
      *this,
      [&](RouteCache& cache, TunBatch& to_tun) -> Result<size_t> {
        auto n = recv(packets, eps);
        if (!n) return n;
        for (size_t i = 0; i < std::min(*n, batch); ++i) {
          Packet& p = packets[i];
          if (p.empty() || p.size() > kMaxSegmentSize) continue;
          HandleDatagram(p.data(), p.size(), eps[i], cache, to_tun);
        }
        return n;
      },
      // The TUN batch pointed into the packets: they go back to the pool only now.
      [&](size_t n) {
        for (size_t i = 0; i < std::min(n, batch); ++i) packets[i] = Packet();
      });
}

bool Device::Impl::ReceiveFailed(const Error& error, int& failures) {
  if (closing.Done() || !up || error.Is(ErrorKind::kClosed)) return false;
  DropCounters::Add(drops.receive_errors);
  Verbose("Failed to receive packet: %s", error.text().c_str());
  // An odd failure costs nothing; a persistent one must not spin: back off up to 16 ms.
  failures = std::min(failures + 1, 100);
  if (failures > 3) {
    std::this_thread::sleep_for(std::chrono::microseconds(250) * (1 << std::min(failures - 4, 6)));
  }
  return true;
}

void Device::Impl::WriteToTun(TunBatch& to_tun) {
  if (to_tun.empty()) return;
  auto written = tun->Write(to_tun, kTransportHeaderSize);
  if (!written) {
    // How many went in before the failure is not known: the batch counts as refused.
    DropCounters::Add(drops.tun_write_errors, to_tun.size());
    if (!closing.Done() && ErrorLogDue(last_tun_error_log, clock->Now())) {
      Errorf("Failed to write packet to TUN device: %s", written.error().text().c_str());
    }
  }
  to_tun.clear();
}

void Device::Impl::HandleDatagram(uint8_t* buf, size_t size, const Endpoint& source, RouteCache& cache,
                                  TunBatch& to_tun) {
  if (size < 4) return;
  switch (LoadLe32(buf)) {
    case kMessageTransport:
      if (size >= kKeepaliveSize) ReceiveTransport(buf, size, source, cache, to_tun);
      return;
    case kMessageInitiation:
      if (size == kInitiationSize && !handshake_queue.Push(buf, size, source)) {
        DropCounters::Add(drops.handshake_queue_full);
      }
      return;
    case kMessageResponse:
      if (size == kResponseSize && !handshake_queue.Push(buf, size, source)) {
        DropCounters::Add(drops.handshake_queue_full);
      }
      return;
    case kMessageCookieReply:
      if (size == kCookieReplySize && !handshake_queue.Push(buf, size, source)) {
        DropCounters::Add(drops.handshake_queue_full);
      }
      return;
    default:
      return;
  }
}

void Device::Impl::ReceiveTransport(uint8_t* buf, size_t size, const Endpoint& source, RouteCache& cache,
                                    TunBatch& to_tun) {
  uint32_t receiver = LoadLe32(buf + transport::kReceiver);
  uint64_t counter = LoadLe64(buf + transport::kCounter);
  std::shared_ptr<Keypair> keypair = indices.LookupKeypair(receiver);
  if (!keypair) {
    DropCounters::Add(drops.rejected);
    return;
  }
  Keypair& kp = *keypair;
  const std::shared_ptr<Peer>& peer_ref = kp.peer;
  Peer& peer = *peer_ref;
  int64_t now = clock->Now();
  if (now - kp.created >= kRejectAfterTime || counter >= kRejectAfterMessages) {
    DropCounters::Add(drops.rejected);
    return;
  }

  uint8_t* plain = buf + kTransportHeaderSize;
  if (!crypto::Open(plain, kp.receive_key, counter, crypto::Bytes(plain, size - kTransportHeaderSize),
                    crypto::Bytes())) {
    DropCounters::Add(drops.rejected);
    return;
  }
  {
    std::lock_guard lock(kp.replay_mu);
    if (!kp.replay.Validate(counter, kRejectAfterMessages)) {
      DropCounters::Add(drops.rejected);
      return;
    }
  }
  size_t plen = size - kTransportHeaderSize - crypto::kTagSize;

  // Authenticated: the peer is reachable where this came from.
  peer.SetEndpoint(source);

  if (peer.HasNext()) {
    std::vector<uint32_t> dropped;
    if (peer.ConfirmNext(&kp, dropped)) {
      DeleteIndices(dropped);
      peer.timers.HandshakeComplete();
      peer.last_handshake_wall_ns = clock->WallNow();
      SendStaged(peer_ref);
    }
  }

  // Rekey shortly before the initiator's session expires, if we were the initiator.
  if (!peer.timers.sent_last_minute_handshake.load(std::memory_order_relaxed) &&
      now - kp.created > kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout) {
    std::shared_ptr<Keypair> current = peer.Current();
    if (current && current->is_initiator &&
        now - current->created > kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout) {
      peer.timers.sent_last_minute_handshake = true;
      SendHandshakeInitiation(peer_ref, false);
    }
  }

  peer.timers.AnyAuthenticatedPacketTraversal(now, peer.persistent_keepalive.load(std::memory_order_relaxed));
  peer.timers.AnyAuthenticatedPacketReceived();
  peer.rx_bytes.fetch_add(size, std::memory_order_relaxed);

  if (plen == 0) {
    Verbose("%s - Receiving keepalive packet", peer.name());
    return;
  }
  peer.timers.DataReceived(now);

  size_t ip_len = 0;
  if (!AllowedSource(peer, plain, plen, ip_len, cache)) {
    DropCounters::Add(drops.disallowed_source);
    return;
  }
  to_tun.emplace_back(buf, kTransportHeaderSize + ip_len);
}

bool Device::Impl::AllowedSource(const Peer& peer, const uint8_t* packet, size_t len, size_t& ip_len,
                                 RouteCache& cache) {
  const uint8_t* src;
  bool v6;
  switch (packet[0] >> 4) {
    case 4: {
      if (len < 20) return false;
      size_t total = size_t{packet[2]} << 8 | packet[3];
      if (total < 20 || total > len) return false;
      ip_len = total;
      src = packet + 12;
      v6 = false;
      break;
    }
    case 6: {
      if (len < 40) return false;
      size_t total = (size_t{packet[4]} << 8 | packet[5]) + 40;
      if (total > len) return false;
      ip_len = total;
      src = packet + 8;
      v6 = true;
      break;
    }
    default:
      return false;
  }
  return Route(src, v6, cache).get() == &peer;
}

// --- handshake worker ---

void Device::Impl::HandshakeRoutine() {
  HandshakeItem item;
  while (handshake_queue.Pop(item)) HandleHandshake(item);
}

void Device::Impl::HandleHandshake(HandshakeItem& item) {
  uint32_t type = LoadLe32(item.data);
  if (type == kMessageCookieReply) {
    HandleCookieReply(item);
    return;
  }
  if (!cookie_checker.CheckMac1(item.data, item.size)) {
    Verbose("Received packet with invalid mac1");
    return;
  }
  if (IsUnderLoad()) {
    int64_t now = clock->Now();
    if (!cookie_checker.CheckMac2(item.data, item.size, CookieSource(item.source), now)) {
      SendCookieReply(item);
      return;
    }
    if (!rate_limiter.Allow(item.source, now)) return;
  }
  if (type == kMessageInitiation) {
    HandleInitiation(item);
  } else if (type == kMessageResponse) {
    HandleResponse(item);
  }
}

void Device::Impl::HandleInitiation(HandshakeItem& item) {
  InitiationScratch scratch;
  {
    std::shared_lock id(identity_mu);
    if (!OpenInitiation(identity, item.data, scratch)) {
      Verbose("Received invalid initiation message from %s", ToString(item.source).c_str());
      return;
    }
  }
  std::shared_ptr<Peer> peer = LookupPeer(scratch.remote_static);
  if (!peer || !peer->running) {
    Verbose("Received invalid initiation message from %s", ToString(item.source).c_str());
    return;
  }
  int64_t now = clock->Now();
  ConsumeResult result;
  {
    std::lock_guard hs(peer->handshake_mu);
    result = FinishInitiation(peer->handshake, scratch, item.data, now, kHandshakeInitiationRate);
  }
  switch (result) {
    case ConsumeResult::kOk:
      break;
    case ConsumeResult::kReplay:
      Verbose("%s - ConsumeMessageInitiation: handshake replay", peer->name());
      return;
    case ConsumeResult::kFlood:
      Verbose("%s - ConsumeMessageInitiation: handshake flood", peer->name());
      return;
    case ConsumeResult::kInvalid:
      Verbose("Received invalid initiation message from %s", ToString(item.source).c_str());
      return;
  }
  peer->timers.AnyAuthenticatedPacketTraversal(now, peer->persistent_keepalive);
  peer->timers.AnyAuthenticatedPacketReceived();
  peer->SetEndpoint(item.source);
  Verbose("%s - Received handshake initiation", peer->name());
  peer->rx_bytes.fetch_add(item.size, std::memory_order_relaxed);
  SendHandshakeResponse(peer);
}

void Device::Impl::HandleResponse(HandshakeItem& item) {
  uint32_t receiver = LoadLe32(item.data + response::kReceiver);
  IndexTable::Entry entry;
  if (!indices.Lookup(receiver, entry) || entry.keypair || !entry.peer->running) return;
  std::shared_ptr<Peer> peer = entry.peer;
  bool ok;
  {
    std::shared_lock id(identity_mu);
    std::lock_guard hs(peer->handshake_mu);
    ok = peer->handshake.local_index == receiver && ConsumeResponse(identity, peer->handshake, item.data);
  }
  if (!ok) {
    Verbose("Received invalid response message from %s", ToString(item.source).c_str());
    return;
  }
  peer->SetEndpoint(item.source);
  Verbose("%s - Received handshake response", peer->name());
  peer->rx_bytes.fetch_add(item.size, std::memory_order_relaxed);
  int64_t now = clock->Now();
  peer->timers.AnyAuthenticatedPacketTraversal(now, peer->persistent_keepalive);
  peer->timers.AnyAuthenticatedPacketReceived();
  if (!BeginSession(peer)) {
    Errorf("%s - Failed to derive keypair", peer->name());
    return;
  }
  peer->timers.SessionDerived(now);
  peer->timers.HandshakeComplete();
  peer->last_handshake_wall_ns = clock->WallNow();
  SendKeepalive(peer);
}

void Device::Impl::HandleCookieReply(HandshakeItem& item) {
  uint32_t receiver = LoadLe32(item.data + cookie_reply::kReceiver);
  IndexTable::Entry entry;
  if (!indices.Lookup(receiver, entry) || !entry.peer->running) return;
  if (entry.peer->cookies.ConsumeReply(item.data, clock->Now())) {
    Verbose("Received cookie response from %s", ToString(item.source).c_str());
  } else {
    Verbose("Could not decrypt invalid cookie response from %s", ToString(item.source).c_str());
  }
}

bool Device::Impl::BeginSession(const std::shared_ptr<Peer>& peer) {
  auto kp = std::make_shared<Keypair>();
  std::vector<uint32_t> dropped;
  {
    std::lock_guard hs_lock(peer->handshake_mu);
    Handshake& hs = peer->handshake;
    uint32_t local = hs.local_index, remote = hs.remote_index;
    bool is_initiator = false;
    if (!peer->running || !DeriveKeys(hs, kp->send_key, kp->receive_key, is_initiator)) {
      hs.ClearExchange();
      if (local != 0) indices.Delete(local);
      hs.local_index = 0;
      return false;
    }
    kp->is_initiator = is_initiator;
    kp->local_index = local;
    kp->remote_index = remote;
    kp->created = clock->Now();
    kp->peer = peer;
    indices.SwapIndexForKeypair(local, kp);
    hs.local_index = 0;
    peer->Install(kp, dropped);
  }
  DeleteIndices(dropped);
  return true;
}

}  // namespace quorval::wireguard
