// SPDX-License-Identifier: GPL-3.0-or-later
// Unconnected UDP sockets. Datagrams to other hosts get their headers here and go
// to the node on the sender's thread, in two pieces that the session copies once
// into the packet it seals; plain datagrams for us come from the node's link
// threads as the packets the session opened, kept without a copy (see udp_wire.h).
// lwIP's raw UDP API still owns the port and carries the rest: datagrams to our
// own address, odd shapes, and the answers for ports nobody holds. Received
// datagrams wait in a queue of our own, which keeps up with the tunnel's rate where
// lwIP's socket layer (a 128-entry mailbox per socket) would drop.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "core/overlay/lwip_env.h"
#include "core/overlay/members.h"
#include "core/overlay/outbound_queue.h"
#include "core/overlay/socket.h"
#include "lib/base/packet.h"
#include "lib/base/ring.h"
#include "lib/ygg/packet_pipe.h"

struct netif;
struct udp_pcb;
struct pbuf;

namespace quorval::overlay {

class UdpPorts;

class UdpCore final : public Member, public std::enable_shared_from_this<UdpCore> {
 public:
  static constexpr size_t kQueueLength = 2048;

  static std::shared_ptr<UdpCore> Create(std::shared_ptr<OutboundQueue> link, std::shared_ptr<ygg::PacketPipe> pipe,
                                         std::shared_ptr<UdpPorts> ports);
  // Binds to the address and port (0: a free one) on the interface.
  Status Bind(netif* nif, const IPv6Addr& ip, uint16_t port) REQUIRES(lwip::core_mutex);
  ~UdpCore() override;

  Result<size_t> ReadFrom(std::span<uint8_t> buf, PacketSocket::Addr& from);
  Result<size_t> ReadBatch(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                           std::span<PacketSocket::Addr> froms);
  Result<size_t> TakeBatch(std::span<Packet> packets, std::span<PacketSocket::Addr> froms);
  Status WriteTo(std::span<const uint8_t> datagram, const PacketSocket::Addr& to);
  PacketSocket::Addr LocalAddr() const { return local_; }
  Status Close();
  void Kill() override { Close(); }
  // From the node's threads, without the core lock: queues the payload or drops it.
  void Deliver(Packet payload, const PacketSocket::Addr& from);
  // From lwIP's receive callback (core lock held) and the inbound pump: queues a
  // copy of the payload or drops it.
  void DeliverCopy(const pbuf* p, const PacketSocket::Addr& from);
  void DeliverCopy(std::span<const uint8_t> payload, const PacketSocket::Addr& from);

 private:
  struct Datagram {
    Packet payload;
    PacketSocket::Addr from;
  };
  UdpCore(std::shared_ptr<OutboundQueue> link, std::shared_ptr<ygg::PacketPipe> pipe,
          std::shared_ptr<UdpPorts> ports)
      : link_(std::move(link)), pipe_(std::move(pipe)), ports_(std::move(ports)) {}
  void Drop();
  // Blocks for at least one queued datagram, then moves out as many as fit.
  Result<size_t> Take(std::span<Datagram> taken);
  // Through lwIP: for our own address, which only lwIP's loopback reaches.
  Status WriteThroughStack(std::span<const uint8_t> datagram, const PacketSocket::Addr& to);

  udp_pcb* pcb_ GUARDED_BY(lwip::core_mutex) = nullptr;
  std::shared_ptr<OutboundQueue> link_;     // lwIP's way out, for datagrams to ourselves
  std::shared_ptr<ygg::PacketPipe> pipe_;  // the node: every other datagram
  std::shared_ptr<UdpPorts> ports_;
  PacketSocket::Addr local_;
  uint8_t hop_limit_ = 0;  // lwIP's for this socket, so both ways out write the same header
  std::mutex mu_;
  std::condition_variable ready_;
  Ring<Datagram> queue_;  // keeps its capacity: no allocation per datagram
  bool closed_ = false;
  int readers_waiting_ = 0;
};

// The stack's bound UDP sockets by port, for the inbound pump; and the datagrams
// their receive queues dropped.
class UdpPorts {
 public:
  std::atomic<uint64_t> receive_drops{0};
  std::atomic<uint64_t> taken{0};  // datagrams the node handed to a socket on its own threads
  std::atomic<uint64_t> sent{0};   // datagrams the sockets wrote to the node directly

  void Add(uint16_t port, const std::shared_ptr<UdpCore>& sock);
  // Removes the port's entry if it is still sock's.
  void Remove(uint16_t port, const UdpCore* sock);
  std::shared_ptr<UdpCore> Find(uint16_t port) const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<uint16_t, std::weak_ptr<UdpCore>> ports_;
};

// The PacketSocket a caller owns; closing or dropping it closes the socket.
class UdpSocket final : public PacketSocket {
 public:
  explicit UdpSocket(std::shared_ptr<UdpCore> core) : core_(std::move(core)) {}
  ~UdpSocket() override { core_->Close(); }
  Result<size_t> ReadFrom(std::span<uint8_t> buf, Addr& from) override { return core_->ReadFrom(buf, from); }
  Result<size_t> ReadBatch(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                           std::span<Addr> froms) override {
    return core_->ReadBatch(bufs, sizes, froms);
  }
  Result<size_t> TakeBatch(std::span<Packet> packets, std::span<Addr> froms) override {
    return core_->TakeBatch(packets, froms);
  }
  Status WriteTo(std::span<const uint8_t> d, const Addr& to) override { return core_->WriteTo(d, to); }
  Addr LocalAddr() const override { return core_->LocalAddr(); }
  Status Close() override { return core_->Close(); }

 private:
  std::shared_ptr<UdpCore> core_;
};

}  // namespace quorval::overlay
