// SPDX-License-Identifier: GPL-3.0-or-later
// In-memory doubles for device tests: a network of binds that hand datagrams to
// each other (with a hook to watch, drop or alter them) and a TUN device fed
// and drained by the test.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "lib/wireguard/bind.h"
#include "lib/wireguard/tun.h"

namespace quorval::wireguard::testing {

using Packet = std::vector<uint8_t>;

// Blocking queue with a bound; Close wakes every waiter.
class PacketQueue {
 public:
  explicit PacketQueue(size_t limit = 4096) : limit_(limit) {}
  bool Push(Packet p, const Endpoint& from = {});
  // All at once: a waiting reader sees every one of them.
  bool PushAll(std::vector<Packet> packets);
  // Waits for the next packet; nullopt once closed (or on timeout when given).
  std::optional<std::pair<Packet, Endpoint>> Pop(
      std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  void Close();
  size_t Size();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<Packet, Endpoint>> q_;
  size_t limit_;
  bool closed_ = false;
};

class MemoryBind;

class MemoryNetwork {
 public:
  // Decides each datagram's fate: return false to drop it; may change it.
  using Filter = std::function<bool(const Endpoint& from, const Endpoint& to, Packet& data)>;

  void SetFilter(Filter f);
  // Delivers a datagram as if `from` sent it to `to`.
  bool Deliver(const Endpoint& from, const Endpoint& to, Packet data);

  void Attach(const Endpoint& at, MemoryBind* bind);
  void Detach(const Endpoint& at, MemoryBind* bind);
  uint16_t NextPort();

 private:
  std::mutex mu_;
  std::map<std::pair<std::array<uint8_t, 16>, uint16_t>, MemoryBind*> binds_;
  Filter filter_;
  uint16_t next_port_ = 40000;
};

class MemoryBind final : public Bind {
 public:
  // `ip` is an IPv4 text address such as "192.0.2.1".
  MemoryBind(std::shared_ptr<MemoryNetwork> net, const std::string& ip);
  ~MemoryBind() override;

  Result<Opened> Open(uint16_t port) override;
  Status Close() override;
  Status SetMark(uint32_t mark) override;
  Status Send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep) override;
  Result<Endpoint> ParseEndpoint(std::string_view text) override;
  size_t BatchSize() override { return batch_; }
  // How many datagrams a receive call may return (what is queued, up to this).
  void SetBatch(size_t n) { batch_ = n; }
  // Receives hand each datagram over in a packet of its own, as the overlay's
  // transport does, instead of copying into the device's buffers (from the next Open).
  void SetHandsPackets(bool on) { hands_packets_ = on; }
  // The most datagrams one Send call has carried.
  size_t LargestSend() const { return largest_send_; }

  // Moves this bind to another address (the device roams); the port stays.
  void MoveTo(const std::string& ip);
  Endpoint local();
  uint32_t mark() const { return mark_; }
  int opens() const { return opens_; }

  // Called by the network.
  void Enqueue(Packet p, const Endpoint& from);

 private:
  std::shared_ptr<MemoryNetwork> net_;
  std::mutex mu_;
  Endpoint local_;
  std::mutex queue_mu_;                 // guards queue_ alone (taken under the network's lock)
  std::shared_ptr<PacketQueue> queue_;  // current while open
  std::atomic<uint32_t> mark_{0};
  std::atomic<int> opens_{0};  // read by the test while the device opens it
  std::atomic<size_t> batch_{1};
  std::atomic<bool> hands_packets_{false};
  std::atomic<size_t> largest_send_{0};
};

class MemoryTun final : public TunDevice {
 public:
  // batch: how many packets a Read may return (what is queued, up to this).
  explicit MemoryTun(int mtu = 1420, bool post_up = true, size_t batch = 1);
  ~MemoryTun() override;

  Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                      size_t offset) override;
  Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override;
  Result<int> MTU() override { return mtu_; }
  std::optional<TunEvent> NextEvent() override;
  size_t BatchSize() override { return batch_; }
  Status Close() override;
  int File() override { return -1; }
  Result<std::string> Name() override { return std::string("mem0"); }

  void PostEvent(TunEvent e);
  // A packet "sent by the host" into the tunnel.
  void Inject(Packet p) { outbound_.Push(std::move(p)); }
  void InjectAll(std::vector<Packet> packets) { outbound_.PushAll(std::move(packets)); }
  // The next packet the device wrote to the host.
  std::optional<Packet> Written(std::chrono::milliseconds timeout);
  size_t WrittenCount() { return inbound_.Size(); }

 private:
  int mtu_;
  size_t batch_;
  PacketQueue outbound_;  // host -> device
  PacketQueue inbound_;   // device -> host
  PacketQueue events_{16};
};

// Proxies that keep the doubles reachable after the device takes ownership.
class TunProxy final : public TunDevice {
 public:
  explicit TunProxy(std::shared_ptr<MemoryTun> t) : t_(std::move(t)) {}
  Result<size_t> Read(std::span<const std::span<uint8_t>> b, std::span<size_t> s, size_t o) override {
    return t_->Read(b, s, o);
  }
  Result<size_t> Write(std::span<const std::span<uint8_t>> b, size_t o) override { return t_->Write(b, o); }
  Result<int> MTU() override { return t_->MTU(); }
  std::optional<TunEvent> NextEvent() override { return t_->NextEvent(); }
  size_t BatchSize() override { return t_->BatchSize(); }
  Status Close() override { return t_->Close(); }
  int File() override { return -1; }
  Result<std::string> Name() override { return t_->Name(); }

 private:
  std::shared_ptr<MemoryTun> t_;
};

class BindProxy final : public Bind {
 public:
  explicit BindProxy(std::shared_ptr<MemoryBind> b) : b_(std::move(b)) {}
  Result<Opened> Open(uint16_t port) override { return b_->Open(port); }
  Status Close() override { return b_->Close(); }
  Status SetMark(uint32_t mark) override { return b_->SetMark(mark); }
  Status Send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep) override {
    return b_->Send(bufs, ep);
  }
  Result<Endpoint> ParseEndpoint(std::string_view text) override { return b_->ParseEndpoint(text); }
  size_t BatchSize() override { return b_->BatchSize(); }

 private:
  std::shared_ptr<MemoryBind> b_;
};

// A minimal IPv4 packet (20-byte header, protocol 17) carrying `payload`.
Packet Ipv4Packet(const std::string& src, const std::string& dst, const std::vector<uint8_t>& payload);
// A minimal IPv6 packet (40-byte header, next header 17) carrying `payload`.
Packet Ipv6Packet(const std::string& src, const std::string& dst, const std::vector<uint8_t>& payload);

}  // namespace quorval::wireguard::testing
