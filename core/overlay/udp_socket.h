// Unconnected UDP sockets on lwIP's raw UDP API: datagrams are taken from the
// receive callback into a queue of our own, which keeps up with the tunnel's rate
// where lwIP's socket layer (a 128-entry mailbox per socket) would drop.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "core/overlay/link.h"
#include "core/overlay/members.h"
#include "core/overlay/socket.h"

struct netif;
struct udp_pcb;
struct pbuf;

namespace quorval::overlay {

class UdpCore final : public Member {
 public:
  static constexpr size_t kQueueLength = 2048;

  static std::shared_ptr<UdpCore> Create(std::shared_ptr<Link> link);
  // Binds to the address and port (0: a free one) on the interface. Needs the core lock.
  Status Bind(netif* nif, const IPv6Addr& ip, uint16_t port);
  ~UdpCore() override;

  Result<size_t> ReadFrom(std::span<uint8_t> buf, PacketSocket::Addr& from);
  Status WriteTo(std::span<const uint8_t> datagram, const PacketSocket::Addr& to);
  PacketSocket::Addr LocalAddr() const { return local_; }
  Status Close();
  void Kill() override { Close(); }
  // From the receive callback, with the core lock held: queues p or drops it.
  void Deliver(pbuf* p, const PacketSocket::Addr& from);

 private:
  struct Datagram {
    pbuf* p;
    PacketSocket::Addr from;
  };
  explicit UdpCore(std::shared_ptr<Link> link) : link_(std::move(link)) {}
  void drop();

  udp_pcb* pcb_ = nullptr;  // guarded by the core lock
  std::shared_ptr<Link> link_;
  PacketSocket::Addr local_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<Datagram> queue_;
  bool closed_ = false;
  int readers_waiting_ = 0;
};

// The PacketSocket a caller owns; closing or dropping it closes the socket.
class UdpSocket final : public PacketSocket {
 public:
  explicit UdpSocket(std::shared_ptr<UdpCore> core) : core_(std::move(core)) {}
  ~UdpSocket() override { core_->Close(); }
  Result<size_t> ReadFrom(std::span<uint8_t> buf, Addr& from) override { return core_->ReadFrom(buf, from); }
  Status WriteTo(std::span<const uint8_t> d, const Addr& to) override { return core_->WriteTo(d, to); }
  Addr LocalAddr() const override { return core_->LocalAddr(); }
  Status Close() override { return core_->Close(); }

 private:
  std::shared_ptr<UdpCore> core_;
};

}  // namespace quorval::overlay
