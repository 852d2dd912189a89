// SPDX-License-Identifier: GPL-3.0-or-later
// The outbound half: TUN packets to transport datagrams, staged packets,
// keepalives and the handshake messages we originate.
//
// The data path of the tunnel session, stage by stage, with the thread each runs on.
// Outbound (an application's packet to the server): one copy in user space.
//   1. TUN read: TunReadRoutine reads every packet queued at the time, up to a batch,
//      straight into its buffers (core/rawtun). Thread: the device's TUN reader.
//   2. WireGuard: the same thread routes each packet by allowed IPs, encrypts it in place
//      (SendPacket) and hands the batch to the transport (Flush). Thread: TUN reader.
//   3. Bind: Bind::Send opens a WakeBatch and writes each datagram to the overlay UDP
//      socket; UdpCore::WriteTo builds the IPv6 and UDP headers on the stack and hands
//      headers and datagram, as two pieces, to the node (core/overlay). Thread: TUN reader.
//   4. Node: WritePacket checks the addresses and adds the type byte as a third piece
//      (lib/ygg/core.cpp). Thread: TUN reader.
//   5. Session: EncryptedNetwork::WriteToParts waits while the link's queue is full (the
//      one back-pressure point), then the session copies the pieces into one pooled
//      packet and seals it in place, with room in front for the frame header; the router
//      picks the next hop and queues the frame in that peer's flow queue; its writer is
//      woken once for the batch (lib/ygg/session, lib/ygg/network). Thread: TUN reader.
//   6. Link writer: PeerConnection::RunWriter sends the queued frames from their own
//      buffers in one write (sendmsg on TCP; TLS and QUIC copy into their own record or
//      send buffers, lib/ygg/link). Thread: that link's writer.
// Inbound (the server's packet to an application): one copy in user space, the
// session's decryption from the link's read buffer into a pooled packet.
//   1. Link reader: the link's thread (Links, running Network::HandleConn) reads what the
//      stream has and the router delivers or forwards each frame. Thread: the link's reader.
//   2. Session: the frame is opened into a pooled packet and offered to the node
//      (take_payload), which moves a datagram for one of the stack's UDP sockets into
//      that socket's queue, waking its reader once per read of frames. Thread: the link's
//      reader. Anything else waits for the stack's inbound pump (Stack::readPackets: pipe
//      to socket or to lwIP).
//   3. Bind: the packet receive function Bind::Open returned takes every waiting
//      datagram, handing over the packets themselves. Thread: the device's receive routine.
//   4. WireGuard: PacketReceiveRoutine checks and decrypts each in place (receive.cpp),
//      writes the batch to the TUN device and lets the packets go back to the pool.
//      Thread: the device's receive routine.
#include <algorithm>
#include <cstring>

#include "lib/wireguard/device_impl.h"

namespace quorval::wireguard {

void Device::Impl::TunReadRoutine() {
  // Room after each packet for padding and the tag.
  const size_t batch = std::clamp<size_t>(tun->BatchSize(), 1, kMaxBatch);
  // Left uninitialised: only what packets fill is ever touched (and resident).
  std::unique_ptr<uint8_t[]> storage(new uint8_t[batch * kPacketBufferSize]);
  std::vector<std::span<uint8_t>> bufs(batch);
  for (size_t i = 0; i < batch; ++i) {
    bufs[i] =
        std::span<uint8_t>(storage.get() + i * kPacketBufferSize, kTransportHeaderSize + kMaxContentSize);
  }
  std::vector<size_t> sizes(batch, 0);
  // One packet per read goes out at once; a batch goes out together at its end.
  Outbox outbox;
  outbox.datagrams.reserve(batch);
  RouteCache cache;
  Verbose("Routine: TUN reader - started");
  for (;;) {
    auto n = tun->Read(bufs, sizes, kTransportHeaderSize);
    if (!n) {
      if (!closing.Done() && !n.error().Is(ErrorKind::kClosed)) {
        DropCounters::Add(drops.tun_read_errors);
        Errorf("Failed to read packet from TUN device: %s", n.error().text().c_str());
      }
      break;
    }
    const size_t count = std::min(*n, batch);
    for (size_t i = 0; i < count; ++i) {
      HandleTunPacket(bufs[i].data(), sizes[i], cache, count > 1 ? &outbox : nullptr);
    }
    Flush(outbox);
  }
  Verbose("Routine: TUN reader - stopped");
}

const std::shared_ptr<Peer>& Device::Impl::Route(const uint8_t* addr, bool v6, RouteCache& cache) {
  uint64_t version = routes_version.load(std::memory_order_acquire);
  if (cache.Matches(version, addr, v6)) return cache.peer;
  std::shared_ptr<Peer> peer;
  {
    std::shared_lock lock(routes_mu);
    if (const auto* found = routes.Find(addr, v6)) peer = *found;
  }
  cache.version = version;
  std::memcpy(cache.addr.data(), addr, v6 ? 16 : 4);
  cache.v6 = v6;
  cache.peer = std::move(peer);
  return cache.peer;
}

void Device::Impl::HandleTunPacket(uint8_t* buf, size_t len, RouteCache& cache, Outbox* outbox) {
  if (len == 0 || len > kMaxContentSize) {
    DropCounters::Add(drops.unroutable);
    return;
  }
  const uint8_t* packet = buf + kTransportHeaderSize;
  const uint8_t* dst = nullptr;
  bool v6 = false;
  switch (packet[0] >> 4) {
    case 4:
      if (len < 20) break;
      dst = packet + 16;
      v6 = false;
      break;
    case 6:
      if (len < 40) break;
      dst = packet + 24;
      v6 = true;
      break;
    default:
      break;
  }
  if (dst == nullptr) {
    DropCounters::Add(drops.unroutable);
    return;
  }
  const std::shared_ptr<Peer>& peer = Route(dst, v6, cache);
  if (!peer || !peer->running.load(std::memory_order_relaxed)) {
    DropCounters::Add(drops.unroutable);
    return;
  }
  SendPacket(peer, buf, len, outbox);
}

bool Device::Impl::UsableForSending(const Keypair& kp, int64_t now) {
  return kp.send_nonce.load(std::memory_order_relaxed) < kRejectAfterMessages &&
         now - kp.created < kRejectAfterTime;
}

void Device::Impl::SendPacket(const std::shared_ptr<Peer>& peer, uint8_t* buf, size_t len, Outbox* outbox) {
  // Fast path: nothing queued before this packet and a usable session.
  if (peer->StagedCount() == 0) {
    std::shared_ptr<Keypair> kp = peer->Current();
    int64_t now = clock->Now();
    if (kp && UsableForSending(*kp, now) && EncryptAndSend(peer, *kp, buf, len, now, outbox)) {
      KeepKeyFreshSending(peer, *kp, now);
      return;
    }
  }
  // What the outbox holds was read earlier: it leaves first.
  if (outbox != nullptr) Flush(*outbox);
  if (peer->Stage(buf + kTransportHeaderSize, len)) DropCounters::Add(drops.staged_overflow);
  SendStaged(peer);
}

void Device::Impl::Flush(Outbox& outbox) {
  if (outbox.datagrams.empty()) return;
  auto st = SendToPeer(*outbox.peer, outbox.datagrams);
  if (!st && !closing.Done() && ErrorLogDue(last_send_error_log, outbox.now)) {
    Errorf("%s - Failed to send data packet: %s", outbox.peer->name(), st.error().text().c_str());
  }
  outbox.datagrams.clear();
  outbox.peer.reset();
}

void Device::Impl::SendStaged(const std::shared_ptr<Peer>& peer) {
  thread_local std::vector<uint8_t> buf;
  while (peer->StagedCount() > 0 && up.load(std::memory_order_relaxed)) {
    std::shared_ptr<Keypair> kp = peer->Current();
    int64_t now = clock->Now();
    if (!kp || !UsableForSending(*kp, now)) {
      SendHandshakeInitiation(peer, false);
      return;
    }
    if (!peer->Unstage(buf)) return;
    size_t len = buf.size() - kTransportHeaderSize;
    // Stage reserved room for padding and tag, so this does not reallocate.
    buf.resize(kTransportHeaderSize + len + kMaxPaddingSize + crypto::kTagSize);
    if (!EncryptAndSend(peer, *kp, buf.data(), len, now)) {
      if (peer->Stage(buf.data() + kTransportHeaderSize, len)) DropCounters::Add(drops.staged_overflow);
      continue;
    }
    KeepKeyFreshSending(peer, *kp, now);
  }
}

void Device::Impl::SendKeepalive(const std::shared_ptr<Peer>& peer) {
  if (peer->StagedCount() == 0 && peer->running && peer->Stage(nullptr, 0)) {
    DropCounters::Add(drops.staged_overflow);
  }
  SendStaged(peer);
}

bool Device::Impl::EncryptAndSend(const std::shared_ptr<Peer>& peer_ref, Keypair& kp, uint8_t* buf,
                                  size_t len, int64_t now, Outbox* outbox) {
  Peer& peer = *peer_ref;
  uint64_t nonce = kp.send_nonce.fetch_add(1, std::memory_order_relaxed);
  if (nonce >= kRejectAfterMessages) {
    kp.send_nonce.store(kRejectAfterMessages);
    return false;
  }
  uint8_t* plain = buf + kTransportHeaderSize;
  size_t pad = TransportPaddingSize(len, static_cast<size_t>(mtu.load(std::memory_order_relaxed)), nonce);
  std::memset(plain + len, 0, pad);
  size_t padded = len + pad;
  StoreLe32(buf, kMessageTransport);
  StoreLe32(buf + transport::kReceiver, kp.remote_index);
  StoreLe64(buf + transport::kCounter, nonce);
  crypto::Seal(plain, kp.send_key, nonce, crypto::Bytes(plain, padded), crypto::Bytes());

  peer.timers.AnyAuthenticatedPacketTraversal(now, peer.persistent_keepalive.load(std::memory_order_relaxed));
  peer.timers.AnyAuthenticatedPacketSent();
  const size_t size = kTransportHeaderSize + padded + crypto::kTagSize;
  if (outbox != nullptr) {
    if (outbox->peer.get() != &peer) {
      Flush(*outbox);
      outbox->peer = peer_ref;
    }
    outbox->datagrams.emplace_back(buf, size);
    outbox->now = now;
    if (len > 0) peer.timers.DataSent(now);
    return true;
  }
  auto st = SendToPeer(peer, buf, size);
  if (len > 0) peer.timers.DataSent(now);
  if (!st && !closing.Done() && ErrorLogDue(last_send_error_log, now)) {
    Errorf("%s - Failed to send data packet: %s", peer.name(), st.error().text().c_str());
  }
  return true;
}

Status Device::Impl::SendToPeer(Peer& peer, const uint8_t* data, size_t len) {
  std::span<const uint8_t> one[1] = {std::span<const uint8_t>(data, len)};
  return SendToPeer(peer, one);
}

Status Device::Impl::SendToPeer(Peer& peer, std::span<const std::span<const uint8_t>> datagrams) {
  Endpoint ep;
  if (!peer.GetEndpoint(ep)) {
    DropCounters::Add(drops.send_errors, datagrams.size());
    return Fail("no known endpoint for peer");
  }
  auto st = bind->Send(datagrams, ep);
  if (st) {
    size_t bytes = 0;
    for (const auto& d : datagrams) bytes += d.size();
    peer.tx_bytes.fetch_add(bytes, std::memory_order_relaxed);
  } else {
    // The transport does not say how many of a batch it took before failing.
    DropCounters::Add(drops.send_errors, datagrams.size());
  }
  return st;
}

void Device::Impl::KeepKeyFreshSending(const std::shared_ptr<Peer>& peer, const Keypair& kp, int64_t now) {
  uint64_t nonce = kp.send_nonce.load(std::memory_order_relaxed);
  if (nonce > kRekeyAfterMessages || (kp.is_initiator && now - kp.created > kRekeyAfterTime)) {
    SendHandshakeInitiation(peer, false);
  }
}

void Device::Impl::SendHandshakeInitiation(const std::shared_ptr<Peer>& peer, bool is_retry) {
  if (!is_retry) peer->timers.handshake_attempts = 0;
  int64_t now = clock->Now();
  uint8_t msg[kInitiationSize];
  {
    std::shared_lock id(identity_mu);
    std::lock_guard hs_lock(peer->handshake_mu);
    Handshake& hs = peer->handshake;
    if (!peer->running) return;  // stopped: it must not leave an index behind
    if (hs.has_sent_handshake && now - hs.last_sent_handshake < kRekeyTimeout) return;
    hs.last_sent_handshake = now;
    hs.has_sent_handshake = true;
    if (hs.local_index != 0) indices.Delete(hs.local_index);
    uint32_t index = indices.NewIndexForHandshake(peer);
    if (!CreateInitiation(identity, hs, MakeTai64n(clock->WallNow()), index, msg)) {
      indices.Delete(index);
      hs.local_index = 0;
      hs.ClearExchange();
      Errorf("%s - Failed to create initiation message: %s", peer->name(),
             identity.has_key ? "invalid public key" : "no private key");
      return;
    }
  }
  Verbose("%s - Sending handshake initiation", peer->name());
  peer->cookies.AddMacs(msg, sizeof msg, now);
  peer->timers.AnyAuthenticatedPacketTraversal(now, peer->persistent_keepalive);
  peer->timers.AnyAuthenticatedPacketSent();
  if (auto st = SendToPeer(*peer, msg, sizeof msg); !st && !closing.Done()) {
    Errorf("%s - Failed to send handshake initiation: %s", peer->name(), st.error().text().c_str());
  }
  peer->timers.HandshakeInitiated(now);
}

void Device::Impl::SendHandshakeResponse(const std::shared_ptr<Peer>& peer) {
  int64_t now = clock->Now();
  uint8_t msg[kResponseSize];
  {
    std::lock_guard hs_lock(peer->handshake_mu);
    Handshake& hs = peer->handshake;
    if (!peer->running) return;
    hs.last_sent_handshake = now;
    hs.has_sent_handshake = true;
    if (hs.local_index != 0) indices.Delete(hs.local_index);
    uint32_t index = indices.NewIndexForHandshake(peer);
    if (!CreateResponse(hs, index, msg)) {
      indices.Delete(index);
      hs.local_index = 0;
      hs.ClearExchange();
      Errorf("%s - Failed to create response message", peer->name());
      return;
    }
  }
  Verbose("%s - Sending handshake response", peer->name());
  peer->cookies.AddMacs(msg, sizeof msg, now);
  if (!BeginSession(peer)) {
    Errorf("%s - Failed to derive keypair", peer->name());
    return;
  }
  peer->timers.SessionDerived(now);
  peer->timers.AnyAuthenticatedPacketTraversal(now, peer->persistent_keepalive);
  peer->timers.AnyAuthenticatedPacketSent();
  if (auto st = SendToPeer(*peer, msg, sizeof msg); !st && !closing.Done()) {
    Errorf("%s - Failed to send handshake response: %s", peer->name(), st.error().text().c_str());
  }
}

void Device::Impl::SendCookieReply(const HandshakeItem& item) {
  Verbose("Sending cookie response for denied handshake message for %s", ToString(item.source).c_str());
  uint8_t reply[kCookieReplySize];
  uint32_t sender = LoadLe32(item.data + 4);
  if (!cookie_checker.CreateReply(item.data, item.size, sender, CookieSource(item.source), clock->Now(),
                                  reply)) {
    Errorf("Failed to create cookie reply");
    return;
  }
  std::span<const uint8_t> one[1] = {std::span<const uint8_t>(reply, sizeof reply)};
  (void)bind->Send(one, item.source);
}

}  // namespace quorval::wireguard
