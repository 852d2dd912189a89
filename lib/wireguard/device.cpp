// SPDX-License-Identifier: GPL-3.0-or-later
#include "lib/wireguard/device.h"

#include <limits>
#include <utility>

#include "lib/wireguard/device_impl.h"

namespace quorval::wireguard {

Device::Device(std::unique_ptr<TunDevice> tun, std::unique_ptr<Bind> bind, Logger logger)
    : Device(std::move(tun), std::move(bind), std::move(logger), DeviceOptions{}) {}

Device::Device(std::unique_ptr<TunDevice> tun, std::unique_ptr<Bind> bind, Logger logger,
               DeviceOptions options)
    : impl_(std::make_unique<Impl>(std::move(tun), std::move(bind), std::move(logger), std::move(options))) {
  impl_->Start();
}

Device::~Device() { Close(); }

Status Device::IpcSet(std::string_view uapi) { return impl_->IpcSet(uapi); }

Result<std::string> Device::IpcGet() { return impl_->IpcGet(); }

Status Device::Up() {
  std::lock_guard lock(impl_->ipc_mu);
  return impl_->UpLocked();
}

void Device::Close() { impl_->Close(); }

void Device::SendKeepalives() {
  std::lock_guard lock(impl_->ipc_mu);  // no Up, Down or Close meanwhile
  if (!impl_->up) return;
  std::vector<std::shared_ptr<Peer>> list;
  {
    std::shared_lock peers_lock(impl_->peers_mu);
    for (auto& [key, peer] : impl_->peers) list.push_back(peer);
  }
  for (auto& peer : list) {
    if (peer->running && peer->Current()) impl_->SendKeepalive(peer);
  }
}

std::string ToString(const DeviceStats& s) {
  std::string out = "dropped " + std::to_string(s.Total()) + " (";
  const std::pair<const char*, uint64_t> parts[] = {{"tun-read", s.tun_read_errors},
                                                    {"unroutable", s.unroutable},
                                                    {"staged-overflow", s.staged_overflow},
                                                    {"staged-flushed", s.staged_flushed},
                                                    {"send", s.send_errors},
                                                    {"receive", s.receive_errors},
                                                    {"handshake-queue", s.handshake_queue_full},
                                                    {"rejected", s.rejected},
                                                    {"source", s.disallowed_source},
                                                    {"tun-write", s.tun_write_errors}};
  bool first = true;
  for (const auto& [name, n] : parts) {
    if (!first) out += ", ";
    first = false;
    out += name;
    out += ' ';
    out += std::to_string(n);
  }
  return out + ")";
}

DeviceStats Device::Stats() const {
  const DropCounters& d = impl_->drops;
  auto get = [](const std::atomic<uint64_t>& c) { return c.load(std::memory_order_relaxed); };
  DeviceStats s;
  s.tun_read_errors = get(d.tun_read_errors);
  s.unroutable = get(d.unroutable);
  s.staged_overflow = get(d.staged_overflow);
  s.staged_flushed = get(d.staged_flushed);
  s.send_errors = get(d.send_errors);
  s.receive_errors = get(d.receive_errors);
  s.handshake_queue_full = get(d.handshake_queue_full);
  s.rejected = get(d.rejected);
  s.disallowed_source = get(d.disallowed_source);
  s.tun_write_errors = get(d.tun_write_errors);
  return s;
}

Device::Impl::Impl(std::unique_ptr<TunDevice> t, std::unique_ptr<Bind> b, Logger logger,
                   DeviceOptions options)
    : tun(std::move(t)),
      bind(std::move(b)),
      log(std::move(logger)),
      clock(options.clock ? std::move(options.clock) : SystemClock()),
      jitter(std::move(options.jitter)) {
  if (!crypto::Init()) Errorf("Crypto library unusable: BLAKE2s or libsodium missing");
  auto m = tun->MTU();
  if (m) {
    mtu = *m;
  } else {
    Errorf("Trouble determining MTU, assuming default: %s", m.error().text().c_str());
  }
  Key zero{};
  identity.Set(zero);
  cookie_checker.Init(identity.public_key);
}

Device::Impl::~Impl() { Close(); }

void Device::Impl::Start() {
  timer_thread = std::thread([this] { TimerRoutine(); });
  handshake_thread = std::thread([this] { HandshakeRoutine(); });
  tun_thread = std::thread([this] { TunReadRoutine(); });
  event_thread = std::thread([this] { EventRoutine(); });
}

void Device::Impl::Verbose(const char* fmt, ...) {
  if (!log.verbose) return;
  va_list ap;
  va_start(ap, fmt);
  log.verbose(fmt, ap);
  va_end(ap);
}

void Device::Impl::Errorf(const char* fmt, ...) {
  if (!log.error) return;
  va_list ap;
  va_start(ap, fmt);
  log.error(fmt, ap);
  va_end(ap);
}

// --- life cycle ---

Status Device::Impl::UpLocked() {
  if (closed) return Fail(Error::Closed());
  if (up) return Ok();
  auto opened = bind->Open(listen_port);
  if (!opened) return Fail(opened.error());
  listen_port = bound_port = opened->port;
  if (fwmark != 0) {
    if (auto st = bind->SetMark(fwmark); !st) Errorf("Unable to update bind: %s", st.error().text().c_str());
  }
  // Up before the receive routines start: they end on an error while down.
  up = true;
  StartReceivers(*opened);
  Verbose("Interface state was Down, requested Up, now Up");
  std::vector<std::shared_ptr<Peer>> list;
  {
    std::shared_lock lock(peers_mu);
    for (auto& [key, peer] : peers) list.push_back(peer);
  }
  for (auto& peer : list) {
    StartPeerLocked(peer);
    if (peer->persistent_keepalive > 0) SendKeepalive(peer);
  }
  return Ok();
}

void Device::Impl::DownLocked() {
  if (!up) return;
  up = false;
  if (auto st = bind->Close(); !st) Errorf("Bind close failed: %s", st.error().text().c_str());
  for (auto& t : receivers) t.join();
  receivers.clear();
  bound_port = 0;
  std::vector<std::shared_ptr<Peer>> list;
  {
    std::shared_lock lock(peers_mu);
    for (auto& [key, peer] : peers) list.push_back(peer);
  }
  for (auto& peer : list) StopPeer(*peer);
  Verbose("Interface state was Up, requested Down, now Down");
}

Status Device::Impl::BindUpdateLocked() {
  if (!up) return Ok();
  (void)bind->Close();
  for (auto& t : receivers) t.join();
  receivers.clear();
  auto opened = bind->Open(listen_port);
  if (!opened) {
    // Without a transport the device cannot stay up.
    up = true;
    DownLocked();
    return Fail(opened.error());
  }
  listen_port = bound_port = opened->port;
  if (fwmark != 0) (void)bind->SetMark(fwmark);
  StartReceivers(*opened);
  Verbose("UDP bind has been updated");
  return Ok();
}

void Device::Impl::StartReceivers(Bind::Opened& opened) {
  for (ReceiveFunc& fn : opened.receivers) {
    receivers.emplace_back([this, fn = std::move(fn)] { ReceiveRoutine(fn); });
  }
  for (PacketReceiveFunc& fn : opened.packet_receivers) {
    receivers.emplace_back([this, fn = std::move(fn)] { PacketReceiveRoutine(fn); });
  }
}

void Device::Impl::Close() {
  {
    std::lock_guard lock(ipc_mu);
    if (closed) return;
    closed = true;
    closing.Cancel();
    DownLocked();
  }
  (void)bind->Close();
  (void)tun->Close();
  handshake_queue.Close();
  {
    std::lock_guard lock(timer_mu);
    timer_stop = true;
  }
  timer_cv.notify_all();
  for (std::thread* t : {&event_thread, &tun_thread, &handshake_thread, &timer_thread}) {
    if (t->joinable() && t->get_id() != std::this_thread::get_id()) t->join();
  }
  std::lock_guard lock(ipc_mu);
  RemoveAllPeersLocked();
  std::unique_lock id(identity_mu);
  identity.Clear();
}

void Device::Impl::EventRoutine() {
  while (auto event = tun->NextEvent()) {
    switch (*event) {
      case TunEvent::kUp: {
        std::lock_guard lock(ipc_mu);
        if (closed) break;
        if (auto st = UpLocked(); !st) Errorf("Failed to bring up device: %s", st.error().text().c_str());
        break;
      }
      case TunEvent::kDown: {
        std::lock_guard lock(ipc_mu);
        DownLocked();
        break;
      }
      case TunEvent::kMTUUpdate:
        if (auto m = tun->MTU(); m) {
          mtu = *m;
          Verbose("MTU updated: %d", *m);
        }
        break;
    }
  }
}

// --- peers ---

std::shared_ptr<Peer> Device::Impl::LookupPeer(const Key& key) {
  std::shared_lock lock(peers_mu);
  auto it = peers.find(key);
  return it == peers.end() ? nullptr : it->second;
}

std::shared_ptr<Peer> Device::Impl::NewPeerLocked(const Key& key) {
  {
    std::shared_lock lock(peers_mu);
    if (peers.size() >= kMaxPeers) return nullptr;
  }
  auto peer = std::make_shared<Peer>(key, this, jitter);
  {
    std::shared_lock id(identity_mu);
    std::lock_guard hs(peer->handshake_mu);
    peer->handshake.Precompute(identity);
  }
  std::unique_lock lock(peers_mu);
  peers.emplace(key, peer);
  return peer;
}

void Device::Impl::StartPeerLocked(const std::shared_ptr<Peer>& peer) {
  if (!up || peer->running) return;
  {
    std::lock_guard hs(peer->handshake_mu);
    // A fresh start may initiate at once.
    peer->handshake.has_sent_handshake = false;
  }
  peer->timers.Start();
  peer->running = true;
  Verbose("%s - Starting", peer->name());
}

void Device::Impl::StopPeer(Peer& peer) {
  peer.running = false;
  peer.timers.Stop();
  ZeroAndFlushAll(peer);
}

void Device::Impl::ZeroAndFlushAll(Peer& peer) {
  std::vector<uint32_t> dropped;
  {
    // Under the handshake lock, so that a session being derived right now is
    // either dropped here or sees the peer stopped and never installs.
    std::lock_guard hs(peer.handshake_mu);
    peer.DropKeypairs(dropped);
    if (peer.handshake.local_index != 0) dropped.push_back(peer.handshake.local_index);
    peer.handshake.local_index = 0;
    peer.handshake.ClearExchange();
  }
  DeleteIndices(dropped);
  DropCounters::Add(drops.staged_flushed, peer.FlushStaged());
}

void Device::Impl::DeleteIndices(const std::vector<uint32_t>& list) {
  for (uint32_t index : list) indices.Delete(index);
}

void Device::Impl::RemovePeerLocked(const Key& key) {
  std::shared_ptr<Peer> peer;
  {
    std::unique_lock lock(peers_mu);
    auto it = peers.find(key);
    if (it == peers.end()) return;
    peer = it->second;
    peers.erase(it);
  }
  {
    std::unique_lock lock(routes_mu);
    routes.RemoveByValue(peer);
    routes_version.fetch_add(1, std::memory_order_release);
  }
  StopPeer(*peer);
  Verbose("%s - Stopping", peer->name());
}

void Device::Impl::RemoveAllPeersLocked() {
  std::map<Key, std::shared_ptr<Peer>> all;
  {
    std::unique_lock lock(peers_mu);
    all.swap(peers);
  }
  {
    std::unique_lock lock(routes_mu);
    routes.Clear();
    routes_version.fetch_add(1, std::memory_order_release);
  }
  for (auto& [key, peer] : all) StopPeer(*peer);
}

void Device::Impl::SetPrivateKeyLocked(const Key& key) {
  Key public_key;
  bool has_key;
  {
    std::unique_lock id(identity_mu);
    if (crypto::Equal(identity.private_key.data(), key.data(), key.size())) return;
    identity.Set(key);
    public_key = identity.public_key;
    has_key = identity.has_key;
  }
  cookie_checker.Init(public_key);
  // A peer with our own public key would be ourselves.
  if (has_key) RemovePeerLocked(public_key);
  std::vector<std::shared_ptr<Peer>> list;
  {
    std::shared_lock lock(peers_mu);
    for (auto& [k, peer] : peers) list.push_back(peer);
  }
  for (auto& peer : list) {
    {
      std::shared_lock id(identity_mu);
      std::lock_guard hs(peer->handshake_mu);
      peer->handshake.Precompute(identity);
      peer->handshake.has_sent_handshake = false;
    }
    peer->ExpireCurrent();
  }
}

bool Device::Impl::IsUnderLoad() {
  int64_t now = clock->Now();
  if (handshake_queue.Size() >= HandshakeQueue::kUnderLoadDepth) {
    under_load_until = now + kUnderLoadAfterTime;
    return true;
  }
  return under_load_until.load() > now;
}

// --- timers ---

void Device::Impl::Wake() {
  {
    std::lock_guard lock(timer_mu);
    timer_woken = true;
  }
  timer_cv.notify_one();
}

void Device::Impl::TimerRoutine() {
  constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
  std::vector<std::shared_ptr<Peer>> list;
  std::unique_lock lock(timer_mu);
  while (!timer_stop) {
    // While looking, every new deadline wakes us again.
    planned_wake.store(kNever);
    timer_woken = false;
    lock.unlock();

    int64_t now = clock->Now();
    int64_t next = kNever;
    {
      std::shared_lock peers_lock(peers_mu);
      for (auto& [key, peer] : peers) {
        if (peer->timers.NextDeadline() != 0) list.push_back(peer);
      }
    }
    for (auto& peer : list) {
      int64_t due = peer->timers.NextDeadline();
      if (due != 0 && due <= now) {
        PeerTimers::Actions actions = peer->timers.Poll(now, peer->persistent_keepalive);
        if (actions.Any()) RunTimerActions(peer, actions);
        due = peer->timers.NextDeadline();
      }
      if (due != 0 && due < next) next = due;
    }
    list.clear();

    lock.lock();
    planned_wake.store(next);
    if (!timer_woken && !timer_stop) {
      now = clock->Now();
      clock->WaitUntil(timer_cv, lock, next == kNever ? now + 3600 * kSecond : next);
    }
  }
}

void Device::Impl::RunTimerActions(const std::shared_ptr<Peer>& peer, const PeerTimers::Actions& a) {
  if (a.flush_staged) {
    Verbose("%s - Handshake did not complete after %u attempts, giving up", peer->name(),
            kMaxTimerHandshakes + 2);
    DropCounters::Add(drops.staged_flushed, peer->FlushStaged());
  }
  if (a.zero_keys) {
    Verbose("%s - Removing all keys, since we haven't received a new one in %d seconds", peer->name(),
            static_cast<int>(3 * kRejectAfterTime / kSecond));
    ZeroAndFlushAll(*peer);
  }
  if (a.send_initiation_retry) {
    Verbose("%s - Handshake did not complete after %d seconds, retrying (try %u)", peer->name(),
            static_cast<int>(kRekeyTimeout / kSecond), a.attempt + 1);
    SendHandshakeInitiation(peer, true);
  }
  if (a.send_initiation_new) {
    Verbose("%s - Retrying handshake because we stopped hearing back after %d seconds", peer->name(),
            static_cast<int>((kKeepaliveTimeout + kRekeyTimeout) / kSecond));
    SendHandshakeInitiation(peer, false);
  }
  if (a.send_keepalive) SendKeepalive(peer);
  if (a.rearm_keepalive) peer->timers.RearmKeepalive(clock->Now());
}

}  // namespace quorval::wireguard
