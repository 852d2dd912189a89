// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/overlay/udp_socket.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "core/overlay/address.h"
#include "core/overlay/buffer_pool.h"
#include "core/overlay/lwip_env.h"
#include "core/overlay/udp_wire.h"
#include "lib/base/ip.h"
#include "lib/base/wake_batch.h"

extern "C" {
#include "lwip/ip_addr.h"
#include "lwip/pbuf.h"
#include "lwip/udp.h"
}

namespace quorval::overlay {
namespace {

// The largest UDP payload that fits one IPv6 packet of the link's MTU.
constexpr size_t kMaxPayload = OutboundQueue::kMTU - 40 - 8;

ip_addr_t ToLwip(const IPv6Addr& ip) {
  ip_addr_t a;
  std::memset(&a, 0, sizeof a);
  IP_SET_TYPE_VAL(a, IPADDR_TYPE_V6);
  std::memcpy(ip_2_ip6(&a)->addr, ip.data(), 16);
  ip6_addr_clear_zone(ip_2_ip6(&a));
  return a;
}

PacketSocket::Addr FromLwip(const ip_addr_t* a, uint16_t port) {
  PacketSocket::Addr out;
  out.port = port;
  if (IP_IS_V4(a)) {
    out.ip[10] = out.ip[11] = 0xff;
    std::memcpy(out.ip.data() + 12, &ip_2_ip4(a)->addr, 4);
    out.v4 = true;
  } else {
    std::memcpy(out.ip.data(), ip_2_ip6(a)->addr, 16);
    out.v4 = IsV4Mapped(out.ip);
  }
  return out;
}

// Runs with the core lock held, on the tcpip thread or the inbound pump.
void OnRecv(void* arg, udp_pcb*, pbuf* p, const ip_addr_t* addr, u16_t port) {
  static_cast<UdpCore*>(arg)->DeliverCopy(p, FromLwip(addr, port));
  pbuf_free(p);
}

Error WriteError(const PacketSocket::Addr& to, const std::string& why) {
  return Error("write udp " + FormatAddrPort(to.ip, to.port) + ": " + why);
}

}  // namespace

std::shared_ptr<UdpCore> UdpCore::Create(std::shared_ptr<OutboundQueue> link, std::shared_ptr<ygg::PacketPipe> pipe,
                                         std::shared_ptr<UdpPorts> ports) {
  return std::shared_ptr<UdpCore>(new UdpCore(std::move(link), std::move(pipe), std::move(ports)));
}

Status UdpCore::Bind(netif* nif, const IPv6Addr& ip, uint16_t port) {
  udp_pcb* pcb = udp_new_ip_type(IPADDR_TYPE_V6);
  if (pcb == nullptr) return Fail("listen udp: " + lwip::ErrText(ERR_MEM));
  ip_addr_t local = ToLwip(ip);
  err_t err = udp_bind(pcb, &local, port);
  if (err != ERR_OK) {
    udp_remove(pcb);
    return Fail("listen udp " + FormatAddrPort(ip, port) + ": " + lwip::ErrText(err));
  }
  udp_bind_netif(pcb, nif);
  udp_recv(pcb, OnRecv, this);
  pcb_ = pcb;
  local_.ip = ip;
  local_.port = pcb->local_port;
  hop_limit_ = pcb->ttl;
  return Ok();
}

UdpCore::~UdpCore() {
  Close();
  Drop();
}

void UdpCore::Deliver(Packet payload, const PacketSocket::Addr& from) {
  std::unique_lock lock(mu_);
  if (closed_ || queue_.size() >= kQueueLength) {
    if (!closed_) ports_->receive_drops.fetch_add(1, std::memory_order_relaxed);
    return;  // the packet goes back to the pool as it leaves
  }
  queue_.push_back({std::move(payload), from});
  bool wake = readers_waiting_ > 0;
  lock.unlock();
  // Once per batch the node's link thread hands over (see WakeBatch).
  if (wake) WakeBatch::Wake(this, weak_from_this(), [](void* self) { static_cast<UdpCore*>(self)->ready_.notify_one(); });
}

void UdpCore::DeliverCopy(const pbuf* p, const PacketSocket::Addr& from) {
  Packet copy = Packet::Make(0, p->tot_len);
  pbuf_copy_partial(p, copy.data(), p->tot_len, 0);
  Deliver(std::move(copy), from);
}

void UdpCore::DeliverCopy(std::span<const uint8_t> payload, const PacketSocket::Addr& from) {
  Deliver(Packet::Copy(payload), from);
}

Result<size_t> UdpCore::ReadFrom(std::span<uint8_t> buf, PacketSocket::Addr& from) {
  const std::span<uint8_t> bufs[] = {buf};
  size_t size = 0;
  auto n = ReadBatch(bufs, std::span(&size, 1), std::span(&from, 1));
  if (!n) return Fail(n.error());
  return size;
}

Result<size_t> UdpCore::Take(std::span<Datagram> taken) {
  std::unique_lock lock(mu_);
  if (queue_.empty() && !closed_) {
    ++readers_waiting_;
    ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    --readers_waiting_;
  }
  if (closed_) return Fail(Error::Closed());
  size_t count = 0;
  for (; count < taken.size() && !queue_.empty(); ++count) {
    taken[count] = std::move(queue_.front());
    queue_.pop_front();
  }
  return count;
}

Result<size_t> UdpCore::TakeBatch(std::span<Packet> packets, std::span<PacketSocket::Addr> froms) {
  constexpr size_t kMaxTaken = 64;
  const size_t want = std::min({packets.size(), froms.size(), kMaxTaken});
  if (want == 0) return size_t{0};
  Datagram taken[kMaxTaken];
  auto count = Take(std::span(taken, want));
  if (!count) return count;
  for (size_t i = 0; i < *count; ++i) {
    packets[i] = std::move(taken[i].payload);
    froms[i] = taken[i].from;
  }
  return count;
}

Result<size_t> UdpCore::ReadBatch(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                  std::span<PacketSocket::Addr> froms) {
  // Taken out under the lock, copied out after it: the node's threads go on queueing.
  constexpr size_t kMaxTaken = 64;
  const size_t want = std::min({bufs.size(), sizes.size(), froms.size(), kMaxTaken});
  if (want == 0) return size_t{0};
  Datagram taken[kMaxTaken];
  auto taken_count = Take(std::span(taken, want));
  if (!taken_count) return taken_count;
  const size_t count = *taken_count;
  for (size_t i = 0; i < count; ++i) {
    const size_t n = std::min(bufs[i].size(), taken[i].payload.size());
    if (n > 0) std::memcpy(bufs[i].data(), taken[i].payload.data(), n);
    sizes[i] = n;
    froms[i] = taken[i].from;
  }
  return count;
}

Status UdpCore::WriteTo(std::span<const uint8_t> datagram, const PacketSocket::Addr& to) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(Error::Closed());
  }
  // The interface carries IPv6 only, and the overlay has no IPv4 route.
  if (to.v4 || IsV4Mapped(to.ip)) return Fail(WriteError(to, lwip::ErrText(ERR_RTE)));
  if (datagram.size() > kMaxPayload) return Fail(WriteError(to, "message too long"));
  if (to.ip == local_.ip) return WriteThroughStack(datagram, to);
  // Straight to the node on this thread: the session seals it on its way to the
  // link, which is where a sender faster than the link waits.
  std::array<uint8_t, kUdp6HeadersSize> headers;
  WriteUdp6HeadersFor(headers, datagram, local_.ip, local_.port, to.ip, to.port, hop_limit_);
  const std::span<const uint8_t> parts[] = {headers, datagram};
  auto n = pipe_->WriteParts(parts);
  if (!n) {
    if (n.error().Is(ErrorKind::kClosed)) return Fail(Error::Closed());
    return Fail(WriteError(to, n.error().text()));
  }
  if (*n < headers.size() + datagram.size()) return Fail(WriteError(to, Error::ShortWrite().text()));
  ports_->sent.fetch_add(1, std::memory_order_relaxed);
  return Ok();
}

Status UdpCore::WriteThroughStack(std::span<const uint8_t> datagram, const PacketSocket::Addr& to) {
  link_->WaitRoom();
  pbuf* p = AllocDatagram(static_cast<u16_t>(datagram.size()));
  if (p == nullptr) return Fail(WriteError(to, lwip::ErrText(ERR_MEM)));
  if (!datagram.empty()) std::memcpy(p->payload, datagram.data(), datagram.size());
  ip_addr_t dst = ToLwip(to.ip);
  err_t err;
  {
    lwip::CoreLock core;
    err = pcb_ == nullptr ? static_cast<err_t>(ERR_CLSD) : udp_sendto(pcb_, p, &dst, to.port);
  }
  pbuf_free(p);
  if (err == ERR_CLSD) return Fail(Error::Closed());
  if (err != ERR_OK) return Fail(WriteError(to, lwip::ErrText(err)));
  return Ok();
}

Status UdpCore::Close() {
  ports_->Remove(local_.port, this);
  {
    lwip::CoreLock core;
    if (pcb_ != nullptr) {
      udp_recv(pcb_, nullptr, nullptr);
      udp_remove(pcb_);
      pcb_ = nullptr;
    }
  }
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  ready_.notify_all();
  Drop();
  return Ok();
}

void UdpCore::Drop() {
  Ring<Datagram> left;
  {
    std::lock_guard lock(mu_);
    left = std::move(queue_);
    queue_ = Ring<Datagram>();
  }
}

void UdpPorts::Add(uint16_t port, const std::shared_ptr<UdpCore>& sock) {
  std::lock_guard lock(mu_);
  ports_[port] = sock;
}

void UdpPorts::Remove(uint16_t port, const UdpCore* sock) {
  std::lock_guard lock(mu_);
  auto it = ports_.find(port);
  if (it == ports_.end()) return;
  auto held = it->second.lock();
  if (held == nullptr || held.get() == sock) ports_.erase(it);
}

std::shared_ptr<UdpCore> UdpPorts::Find(uint16_t port) const {
  std::lock_guard lock(mu_);
  auto it = ports_.find(port);
  return it == ports_.end() ? nullptr : it->second.lock();
}

}  // namespace quorval::overlay
