// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/overlay/stack.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/overlay/address.h"
#include "core/overlay/buffer_pool.h"
#include "lib/base/ip.h"
#include "core/overlay/outbound_queue.h"
#include "core/overlay/lwip_env.h"
#include "core/overlay/members.h"
#include "core/overlay/tcp_conn.h"
#include "core/overlay/udp_socket.h"
#include "core/overlay/udp_wire.h"

extern "C" {
#include "lwip/ip.h"
#include "lwip/ip6_addr.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
}

namespace quorval::overlay {

struct Netif {
  netif nif;
  bool added GUARDED_BY(lwip::core_mutex) = false;
  bool alive GUARDED_BY(lwip::core_mutex) = false;  // taking packets and new sockets
  Netif() { std::memset(&nif, 0, sizeof nif); }
};

namespace {

// lwIP is one instance per process, and so is our interface on it.
std::mutex slot_mu;
bool slot_taken GUARDED_BY(slot_mu) = false;

// Runs with the core lock held, on whatever thread made the packet.
err_t OutputIp6(netif* nif, pbuf* p, const ip6_addr_t*) {
  auto* link = static_cast<OutboundQueue*>(nif->state);
  if (p->next == nullptr && p->len == p->tot_len && !PBUF_NEEDS_COPY(p)) {
    link->Push(p);  // written to the pipe straight from this buffer
    return ERR_OK;
  }
  pbuf* flat = pbuf_clone(PBUF_RAW, PBUF_RAM, p);
  if (flat == nullptr) return ERR_MEM;
  link->Push(flat);
  pbuf_free(flat);
  return ERR_OK;
}

// The overlay carries IPv6 only.
err_t OutputIp4(netif*, pbuf*, const ip4_addr_t*) { return ERR_RTE; }

err_t InitNetif(netif* nif) {
  nif->name[0] = 'q';
  nif->name[1] = 'v';
  nif->mtu = static_cast<u16_t>(OutboundQueue::kMTU);
  nif->hwaddr_len = 0;
  // Link up, and no Ethernet or ARP flags: inbound packets go straight to IP.
  nif->flags = NETIF_FLAG_LINK_UP;
  nif->output = OutputIp4;
  nif->output_ip6 = OutputIp6;
  return ERR_OK;
}

// The socket a plain datagram for one of our UDP sockets goes to past lwIP, with the
// datagram; none for anything else.
std::shared_ptr<UdpCore> SocketFor(const UdpPorts& ports, const IPv6Addr& ip, std::span<const uint8_t> packet,
                                   Udp6Datagram& d, PacketSocket::Addr& from) {
  auto parsed = ParseUdp6(packet, ip);
  if (!parsed) return nullptr;
  d = *parsed;
  from = PacketSocket::Addr{d.src, IsV4Mapped(d.src), d.sport};
  return ports.Find(d.dport);
}

// True once queued on the socket (or dropped there, its queue being full). The node's
// packet is kept as it is, trimmed to the payload; the reader's is copied.
bool DeliverToSocket(UdpPorts& ports, const IPv6Addr& ip, Packet& packet) {
  Udp6Datagram d;
  PacketSocket::Addr from;
  auto sock = SocketFor(ports, ip, packet.span(), d, from);
  if (!sock) return false;
  packet.TrimFront(kUdp6HeadersSize);
  sock->Deliver(std::move(packet), from);
  return true;
}

bool DeliverToSocket(UdpPorts& ports, const IPv6Addr& ip, std::span<const uint8_t> packet) {
  Udp6Datagram d;
  PacketSocket::Addr from;
  auto sock = SocketFor(ports, ip, packet, d, from);
  if (!sock) return false;
  sock->DeliverCopy(d.payload, from);
  return true;
}

bool UsableAddress(const IPv6Addr& ip) {
  bool zero = true;
  for (uint8_t b : ip) zero = zero && b == 0;
  bool loopback = !zero && std::all_of(ip.begin(), ip.end() - 1, [](uint8_t b) { return b == 0; }) && ip[15] == 1;
  return !zero && !loopback && ip[0] != 0xff && !IsV4Mapped(ip);
}

}  // namespace

Stack::Stack(std::shared_ptr<ygg::PacketPipe> rw, const IPv6Addr& ip)
    : ip_(ip),
      link_(std::make_shared<OutboundQueue>()),
      ctx_(Context::WithCancel(Context::Background())),
      rw_(std::move(rw)),
      udp_ports_(std::make_shared<UdpPorts>()),
      nif_(std::make_unique<Netif>()),
      members_(std::make_unique<Members>()) {}

Stack::~Stack() { Close(); }

Result<std::unique_ptr<Stack>> Stack::New(std::shared_ptr<ygg::PacketPipe> rw, const IPv6Addr& ip) {
  lwip::EnsureStarted();
  std::unique_ptr<Stack> s(new Stack(std::move(rw), ip));
  if (auto st = s->CreateNIC(); !st) {
    s->Close();
    return Fail(Error::Wrap("CreateNIC: ", st.error()));
  }
  if (auto st = s->AddProtocolAddress(); !st) {
    s->Close();
    return Fail(Error::Wrap("AddProtocolAddress: ", st.error()));
  }
  {
    // One interface: every destination, IPv4 and IPv6, routes to it.
    lwip::CoreLock core;
    netif_set_default(&s->nif_->nif);
    netif_set_up(&s->nif_->nif);
    s->nif_->alive = true;
  }
  // Datagrams for our UDP sockets (WireGuard's) go to them from the node's own
  // threads; the reader thread keeps the rest.
  s->rw_->SetReceiver([ports = s->udp_ports_, ip = s->ip_](Packet& packet) {
    if (!DeliverToSocket(*ports, ip, packet)) return false;
    ports->taken.fetch_add(1, std::memory_order_relaxed);
    return true;
  });
  s->reader_ = std::thread([p = s.get()] { p->readPackets(); });
  s->writer_ = std::thread([p = s.get()] { p->writePackets(); });
  return s;
}

Status Stack::CreateNIC() {
  {
    std::lock_guard lock(slot_mu);
    if (slot_taken) return Fail("duplicate nic id");
    slot_taken = true;
    owner_ = true;
  }
  lwip::CoreLock core;
  if (netif_add(&nif_->nif, nullptr, nullptr, nullptr, link_.get(), InitNetif, netif_input) == nullptr) {
    return Fail("netif_add failed");
  }
  nif_->added = true;
  return Ok();
}

Status Stack::AddProtocolAddress() {
  if (!UsableAddress(ip_)) return Fail("invalid address");
  ip6_addr_t a;
  std::memcpy(a.addr, ip_.data(), 16);
  ip6_addr_clear_zone(&a);
  lwip::CoreLock core;
  // Slot 0 is where lwIP expects a link-local address and starts router
  // solicitation from; slot 1, preferred at once, makes it send nothing on its own.
  netif_ip6_addr_set(&nif_->nif, 1, &a);
  netif_ip6_addr_set_state(&nif_->nif, 1, IP6_ADDR_PREFERRED);
  return Ok();
}

void Stack::readPackets() {
  std::vector<uint8_t> buf(OutboundQueue::kMTU);
  for (;;) {
    Result<size_t> n = rw_->Read(buf);
    if (!n) {
      rememberError("read", n.error());
      return;
    }
    if (*n == 0) continue;
    received_.fetch_add(1, std::memory_order_relaxed);
    uint8_t version = buf[0] >> 4;
    if (version != 4 && version != 6) continue;
    // A plain datagram for one of our UDP sockets goes to it directly.
    if (DeliverToSocket(*udp_ports_, ip_, std::span<const uint8_t>(buf.data(), *n))) continue;
    pbuf* p = AllocPacket(static_cast<u16_t>(*n));
    if (p == nullptr) continue;
    std::memcpy(p->payload, buf.data(), *n);
    // Straight into IP under the core lock: the tcpip thread's mailbox (128
    // messages) would overflow at tunnel rates.
    lwip::CoreLock core;
    if (!nif_->alive) {
      pbuf_free(p);
      continue;
    }
    ip_input(p, &nif_->nif);  // takes p in every case
  }
}

void Stack::writePackets() {
  for (;;) {
    pbuf* p = link_->Pop(ctx_);
    if (p == nullptr) break;  // closing: nothing to record
    size_t len = p->len;
    Result<size_t> n = rw_->Write(std::span<const uint8_t>(static_cast<const uint8_t*>(p->payload), len));
    pbuf_free(p);
    if (!n || *n < len) {
      rememberError("write", n ? Error::ShortWrite() : n.error());
      break;
    }
    sent_.fetch_add(1, std::memory_order_relaxed);
  }
  link_->ConsumerGone();
}

void Stack::rememberError(std::string_view direction, const Error& err) {
  if (ctx_.Done()) return;  // errors caused by Close itself stay out of the diagnostics
  std::lock_guard lock(errorsMu_);
  lastError_ = std::string(direction) + ": " + err.text();
}

Stack::Drops Stack::drops() const { return {link_->dropped(), udp_ports_->receive_drops.load()}; }

std::string Stack::Diagnostics() const {
  std::string last;
  {
    std::lock_guard lock(errorsMu_);
    last = lastError_;
  }
  char buf[96];
  std::snprintf(buf, sizeof buf, "packets in=%" PRIu64 " out=%" PRIu64 "; error=",
                received_.load() + udp_ports_->taken.load(),
                sent_.load() + udp_ports_->sent.load());
  return buf + last;
}

Result<std::unique_ptr<StreamConn>> Stack::Dial(const Context& ctx, std::string_view,
                                                std::string_view address) {
  auto hostport = SplitHostPort(address);
  if (!hostport) return Fail(hostport.error());
  auto port = LookupTCPPort(hostport->second);
  if (!port) return Fail(port.error());
  auto ip = ParseIP(hostport->first);
  if (!ip || ip->zoned) return Fail("only numeric overlay IP allowed");
  std::string prefix = "dial tcp " + FormatAddrPort(ip->ip, *port) + ": ";
  if (auto why = ctx.Err()) return Fail(Error::Wrap(prefix, *why));
  // The interface has no IPv4 address, so an IPv4 destination has no route.
  if (ip->v4) return Fail(prefix + lwip::ErrText(ERR_RTE));

  auto conn = TcpCore::Create();
  if (!conn) return Fail(Error::Wrap(prefix, conn.error()));
  {
    lwip::CoreLock core;
    if (!nif_->alive) return Fail(Error::Wrap(prefix, Error::Closed()));
    if (auto st = (*conn)->Start(ip->ip, *port); !st) return Fail(Error::Wrap(prefix, st.error()));
    members_->Add(*conn);
  }
  if (auto st = (*conn)->AwaitConnected(ctx); !st) return Fail(Error::Wrap(prefix, st.error()));
  return std::make_unique<TcpConn>(*conn);
}

Result<std::unique_ptr<PacketSocket>> Stack::ListenUDP(uint16_t port) {
  auto sock = UdpCore::Create(link_, rw_, udp_ports_);
  {
    lwip::CoreLock core;
    if (!nif_->alive) return Fail(Error::Closed());
    if (auto st = sock->Bind(&nif_->nif, ip_, port); !st) return Fail(st.error());
    members_->Add(sock);
  }
  udp_ports_->Add(sock->LocalAddr().port, sock);
  return std::make_unique<UdpSocket>(sock);
}

void Stack::Close() {
  std::call_once(once_, [this] { CloseOnce(); });
}

void Stack::CloseOnce() {
  // 1. The closing signal: the outbound pump ends, later pump errors go unrecorded.
  ctx_.Cancel();
  link_->Wake();
  // 2. The pipe: stops the node behind it and fails the inbound pump's read.
  if (rw_) {
    rw_->SetReceiver({});
    (void)rw_->Close();
  }
  // 3. The stack: every socket and connection, then the interface.
  {
    lwip::CoreLock core;
    nif_->alive = false;
  }
  for (auto& m : members_->TakeAll()) m->Kill();
  bool removed = false;
  {
    lwip::CoreLock core;
    if (nif_->added) {
      netif_set_down(&nif_->nif);
      netif_remove(&nif_->nif);
      nif_->added = false;
      removed = true;
    }
  }
  // Loopback deliveries queued to the tcpip thread may still name the interface.
  if (removed) lwip::Barrier();
  // 4. The link endpoint.
  link_->Close();
  if (reader_.joinable()) reader_.join();
  if (writer_.joinable()) writer_.join();
  if (owner_) {
    std::lock_guard lock(slot_mu);
    slot_taken = false;
    owner_ = false;
  }
}

}  // namespace quorval::overlay
