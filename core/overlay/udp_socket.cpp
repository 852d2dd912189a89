// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/overlay/udp_socket.h"

#include <cstring>
#include <vector>

#include "core/overlay/address.h"
#include "core/overlay/buffer_pool.h"
#include "core/overlay/lwip_env.h"
#include "core/overlay/udp_wire.h"
#include "lib/base/ip.h"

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
  static_cast<UdpCore*>(arg)->Deliver(p, FromLwip(addr, port));
}

Error WriteError(const PacketSocket::Addr& to, const std::string& why) {
  return Error("write udp " + FormatAddrPort(to.ip, to.port) + ": " + why);
}

}  // namespace

std::shared_ptr<UdpCore> UdpCore::Create(std::shared_ptr<OutboundQueue> link,
                                         std::shared_ptr<UdpPorts> ports) {
  return std::shared_ptr<UdpCore>(new UdpCore(std::move(link), std::move(ports)));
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

void UdpCore::Deliver(pbuf* p, const PacketSocket::Addr& from) {
  std::unique_lock lock(mu_);
  if (closed_ || queue_.size() >= kQueueLength) {
    if (!closed_) ports_->receive_drops.fetch_add(1, std::memory_order_relaxed);
    lock.unlock();
    pbuf_free(p);
    return;
  }
  queue_.push_back({p, from});
  bool wake = readers_waiting_ > 0;
  lock.unlock();
  if (wake) ready_.notify_one();
}

void UdpCore::DeliverCopy(std::span<const uint8_t> payload, const PacketSocket::Addr& from) {
  pbuf* p = AllocPacket(static_cast<u16_t>(payload.size()));
  if (p == nullptr) return;
  if (!payload.empty()) std::memcpy(p->payload, payload.data(), payload.size());
  Deliver(p, from);
}

Result<size_t> UdpCore::ReadFrom(std::span<uint8_t> buf, PacketSocket::Addr& from) {
  std::unique_lock lock(mu_);
  if (queue_.empty() && !closed_) {
    ++readers_waiting_;
    ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    --readers_waiting_;
  }
  if (closed_) return Fail(Error::Closed());
  Datagram d = queue_.front();
  queue_.pop_front();
  lock.unlock();
  size_t n = std::min<size_t>(buf.size(), d.p->tot_len);
  pbuf_copy_partial(d.p, buf.data(), static_cast<u16_t>(n), 0);
  pbuf_free(d.p);
  from = d.from;
  return n;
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
  link_->WaitRoom();
  const size_t size = kUdp6HeadersSize + datagram.size();
  pbuf* p = AllocPacket(static_cast<u16_t>(size));
  if (p == nullptr) return Fail(WriteError(to, lwip::ErrText(ERR_MEM)));
  auto* packet = static_cast<uint8_t*>(p->payload);
  if (!datagram.empty()) std::memcpy(packet + kUdp6HeadersSize, datagram.data(), datagram.size());
  WriteUdp6Headers(std::span<uint8_t>(packet, size), local_.ip, local_.port, to.ip, to.port, hop_limit_);
  // The outbound pump writes it: a full queue drops it, as lwIP's way out did.
  (void)link_->Push(p);
  pbuf_free(p);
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
  std::vector<pbuf*> left;
  {
    std::lock_guard lock(mu_);
    for (; !queue_.empty(); queue_.pop_front()) left.push_back(queue_.front().p);
  }
  for (pbuf* p : left) pbuf_free(p);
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
