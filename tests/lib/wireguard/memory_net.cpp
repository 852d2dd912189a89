// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/lib/wireguard/memory_net.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace quorval::wireguard::testing {

bool PacketQueue::Push(Packet p, const Endpoint& from) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || q_.size() >= limit_) return false;
    q_.emplace_back(std::move(p), from);
  }
  cv_.notify_one();
  return true;
}

bool PacketQueue::PushAll(std::vector<Packet> packets) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || q_.size() + packets.size() > limit_) return false;
    for (Packet& p : packets) q_.emplace_back(std::move(p), Endpoint{});
  }
  cv_.notify_all();
  return true;
}

std::optional<std::pair<Packet, Endpoint>> PacketQueue::Pop(
    std::optional<std::chrono::milliseconds> timeout) {
  std::unique_lock lock(mu_);
  auto ready = [&] { return closed_ || !q_.empty(); };
  if (timeout) {
    if (!cv_.wait_for(lock, *timeout, ready)) return std::nullopt;
  } else {
    cv_.wait(lock, ready);
  }
  if (q_.empty()) return std::nullopt;
  auto item = std::move(q_.front());
  q_.pop_front();
  return item;
}

void PacketQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

size_t PacketQueue::Size() {
  std::lock_guard lock(mu_);
  return q_.size();
}

void MemoryNetwork::SetFilter(Filter f) {
  std::lock_guard lock(mu_);
  filter_ = std::move(f);
}

bool MemoryNetwork::Deliver(const Endpoint& from, const Endpoint& to, Packet data) {
  Filter f;
  {
    std::lock_guard lock(mu_);
    f = filter_;
  }
  if (f && !f(from, to, data)) return true;
  std::lock_guard lock(mu_);
  auto it = binds_.find({to.ip, to.port});
  if (it == binds_.end()) return true;  // nobody there: lost, like UDP
  it->second->Enqueue(std::move(data), from);
  return true;
}

void MemoryNetwork::Attach(const Endpoint& at, MemoryBind* bind) {
  std::lock_guard lock(mu_);
  binds_[{at.ip, at.port}] = bind;
}

void MemoryNetwork::Detach(const Endpoint& at, MemoryBind* bind) {
  std::lock_guard lock(mu_);
  auto it = binds_.find({at.ip, at.port});
  if (it != binds_.end() && it->second == bind) binds_.erase(it);
}

uint16_t MemoryNetwork::NextPort() {
  std::lock_guard lock(mu_);
  return next_port_++;
}

static Endpoint EndpointOf(const std::string& ip, uint16_t port) {
  Endpoint ep;
  wireguard::ParseEndpoint(ip + ":" + std::to_string(port == 0 ? 1 : port), ep);
  ep.port = port;
  return ep;
}

MemoryBind::MemoryBind(std::shared_ptr<MemoryNetwork> net, const std::string& ip)
    : net_(std::move(net)), local_(EndpointOf(ip, 0)) {}

MemoryBind::~MemoryBind() { (void)Close(); }

Result<Bind::Opened> MemoryBind::Open(uint16_t port) {
  std::lock_guard lock(mu_);
  if (queue_) return Fail(ErrBindAlreadyOpen());
  local_.port = port != 0 ? port : net_->NextPort();
  auto q = std::make_shared<PacketQueue>();
  {
    std::lock_guard ql(queue_mu_);
    queue_ = q;
  }
  ++opens_;
  net_->Attach(local_, this);
  Opened opened;
  opened.port = local_.port;
  // Both kinds of receive take what is queued, waiting for the first, up to the limit;
  // `put(i, datagram)` stores the i-th.
  auto take = [q, limit = std::min<size_t>(batch_, 1024)](size_t room, Endpoint* eps,
                                                          const auto& put) -> Result<size_t> {
    auto item = q->Pop();
    if (!item) return Fail(Error::Closed());
    const size_t most = std::min(limit, room);
    size_t count = 0;
    for (;;) {
      put(count, item->first);
      eps[count++] = item->second;
      if (count == most) break;
      item = q->Pop(std::chrono::milliseconds(0));  // only what is already there
      if (!item) break;
    }
    return count;
  };
  if (hands_packets_) {
    opened.packet_receivers.push_back(
        [take](std::span<quorval::Packet> packets, std::span<Endpoint> eps) -> Result<size_t> {
          return take(packets.size(), eps.data(),
                      [&](size_t i, const Packet& d) { packets[i] = quorval::Packet::Copy(d); });
        });
    return opened;
  }
  opened.receivers.push_back([take](std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                    std::span<Endpoint> eps) -> Result<size_t> {
    return take(bufs.size(), eps.data(), [&](size_t i, const Packet& d) {
      const size_t n = std::min(d.size(), bufs[i].size());
      std::copy_n(d.begin(), n, bufs[i].begin());
      sizes[i] = n;
    });
  });
  return opened;
}

Status MemoryBind::Close() {
  std::shared_ptr<PacketQueue> q;
  {
    std::lock_guard lock(mu_);
    {
      std::lock_guard ql(queue_mu_);
      q.swap(queue_);
    }
    if (q) net_->Detach(local_, this);
  }
  if (q) q->Close();
  return Ok();
}

Status MemoryBind::SetMark(uint32_t mark) {
  mark_ = mark;
  return Ok();
}

Status MemoryBind::Send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep) {
  Endpoint from;
  {
    std::lock_guard lock(mu_);
    std::lock_guard ql(queue_mu_);
    if (!queue_) return Fail(Error::Closed());
    from = local_;
  }
  size_t largest = largest_send_.load();
  while (bufs.size() > largest && !largest_send_.compare_exchange_weak(largest, bufs.size())) {
  }
  for (auto b : bufs) net_->Deliver(from, ep, Packet(b.begin(), b.end()));
  return Ok();
}

Result<Endpoint> MemoryBind::ParseEndpoint(std::string_view text) {
  Endpoint ep;
  if (!wireguard::ParseEndpoint(text, ep)) return Fail("invalid endpoint");
  return ep;
}

void MemoryBind::MoveTo(const std::string& ip) {
  std::lock_guard lock(mu_);
  Endpoint moved = EndpointOf(ip, local_.port);
  bool open;
  {
    std::lock_guard ql(queue_mu_);
    open = queue_ != nullptr;
  }
  if (open) {
    net_->Detach(local_, this);
    net_->Attach(moved, this);
  }
  local_ = moved;
}

Endpoint MemoryBind::local() {
  std::lock_guard lock(mu_);
  return local_;
}

void MemoryBind::Enqueue(Packet p, const Endpoint& from) {
  std::shared_ptr<PacketQueue> q;
  {
    std::lock_guard ql(queue_mu_);
    q = queue_;
  }
  if (q) q->Push(std::move(p), from);
}

MemoryTun::MemoryTun(int mtu, bool post_up, size_t batch) : mtu_(mtu), batch_(std::max<size_t>(batch, 1)) {
  if (post_up) events_.Push({static_cast<uint8_t>(TunEvent::kUp)});
}

MemoryTun::~MemoryTun() { (void)Close(); }

Result<size_t> MemoryTun::Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                               size_t offset) {
  auto item = outbound_.Pop();
  if (!item) return Fail(Error::Closed());
  const size_t limit = std::min(batch_, bufs.size());
  size_t count = 0;
  for (;;) {
    size_t n = std::min(item->first.size(), bufs[count].size() - offset);
    std::copy_n(item->first.begin(), n, bufs[count].begin() + offset);
    sizes[count++] = n;
    if (count == limit) break;
    item = outbound_.Pop(std::chrono::milliseconds(0));  // only what is already there
    if (!item) break;
  }
  return count;
}

Result<size_t> MemoryTun::Write(std::span<const std::span<uint8_t>> bufs, size_t offset) {
  for (auto b : bufs) inbound_.Push(Packet(b.begin() + offset, b.end()));
  return bufs.size();
}

std::optional<TunEvent> MemoryTun::NextEvent() {
  auto item = events_.Pop();
  if (!item) return std::nullopt;
  return static_cast<TunEvent>(item->first[0]);
}

Status MemoryTun::Close() {
  outbound_.Close();
  events_.Close();
  return Ok();
}

void MemoryTun::PostEvent(TunEvent e) { events_.Push({static_cast<uint8_t>(e)}); }

std::optional<Packet> MemoryTun::Written(std::chrono::milliseconds timeout) {
  auto item = inbound_.Pop(timeout);
  if (!item) return std::nullopt;
  return std::move(item->first);
}

static void Checksum(Packet& p) {
  uint32_t sum = 0;
  for (size_t i = 0; i < 20; i += 2) sum += uint32_t(p[i]) << 8 | p[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  uint16_t c = static_cast<uint16_t>(~sum);
  p[10] = static_cast<uint8_t>(c >> 8);
  p[11] = static_cast<uint8_t>(c);
}

Packet Ipv4Packet(const std::string& src, const std::string& dst, const std::vector<uint8_t>& payload) {
  Packet p(20 + payload.size());
  p[0] = 0x45;
  size_t total = p.size();
  p[2] = static_cast<uint8_t>(total >> 8);
  p[3] = static_cast<uint8_t>(total);
  p[8] = 64;
  p[9] = 17;
  inet_pton(AF_INET, src.c_str(), p.data() + 12);
  inet_pton(AF_INET, dst.c_str(), p.data() + 16);
  Checksum(p);
  std::copy(payload.begin(), payload.end(), p.begin() + 20);
  return p;
}

Packet Ipv6Packet(const std::string& src, const std::string& dst, const std::vector<uint8_t>& payload) {
  Packet p(40 + payload.size());
  p[0] = 0x60;
  p[4] = static_cast<uint8_t>(payload.size() >> 8);
  p[5] = static_cast<uint8_t>(payload.size());
  p[6] = 17;
  p[7] = 64;
  inet_pton(AF_INET6, src.c_str(), p.data() + 8);
  inet_pton(AF_INET6, dst.c_str(), p.data() + 24);
  std::copy(payload.begin(), payload.end(), p.begin() + 40);
  return p;
}

}  // namespace quorval::wireguard::testing
