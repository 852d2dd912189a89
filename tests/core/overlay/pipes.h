// SPDX-License-Identifier: GPL-3.0-or-later
// Packet pipes for tests of the overlay stack: one in memory, one over a kernel
// TUN (so Linux is the real peer), one that fails its reads on demand; and IPv6/UDP
// packet building for the in-memory pipe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/overlay/socket.h"
#include "lib/ygg/packet_pipe.h"

namespace quorval::overlay::testing {

using Packet = std::vector<uint8_t>;

class MemPipe : public ygg::PacketPipe {
 public:
  Result<size_t> Read(std::span<uint8_t> buf) override;
  Result<size_t> Write(std::span<const uint8_t> packet) override;
  Status Close() override;
  void SetMTU(uint64_t mtu) override { mtu_ = mtu; }
  uint64_t MTU() const override { return mtu_; }

  void Inject(Packet p);                    // next inbound packet
  void FailNextRead(Error err);             // the read after the queued packets fails
  void ShortWrites() { short_writes_ = true; }
  std::optional<Packet> TakeOutbound(std::chrono::milliseconds wait);
  int closes() const { return closes_.load(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Packet> in_;
  std::deque<Packet> out_;
  std::optional<Error> read_error_;
  bool closed_ = false;
  std::atomic<bool> short_writes_{false};
  std::atomic<int> closes_{0};
  uint64_t mtu_ = 65535;
};

// A kernel TUN device (no packet information header) in the calling thread's
// network namespace. Close wakes a blocked Read.
class TunPipe : public ygg::PacketPipe {
 public:
  static Result<std::shared_ptr<TunPipe>> Open(const std::string& name);
  ~TunPipe() override;
  Result<size_t> Read(std::span<uint8_t> buf) override;
  Result<size_t> Write(std::span<const uint8_t> packet) override;
  Status Close() override;
  void SetMTU(uint64_t mtu) override { mtu_ = mtu; }
  uint64_t MTU() const override { return mtu_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  int wake_ = -1;
  std::atomic<bool> closed_{false};
  uint64_t mtu_ = 65535;
};

// Passes everything to an inner pipe, but fails every read after the first `good` ones.
class FailingPipe : public ygg::PacketPipe {
 public:
  FailingPipe(std::shared_ptr<ygg::PacketPipe> inner, int good, std::string why)
      : inner_(std::move(inner)), good_(good), why_(std::move(why)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override;
  Result<size_t> Write(std::span<const uint8_t> p) override { return inner_->Write(p); }
  Status Close() override { return inner_->Close(); }
  void SetMTU(uint64_t mtu) override { inner_->SetMTU(mtu); }
  uint64_t MTU() const override { return inner_->MTU(); }

 private:
  std::shared_ptr<ygg::PacketPipe> inner_;
  std::atomic<int> good_;
  std::string why_;
};

IPv6Addr Addr6(const char* text);

// An IPv6 packet holding one UDP datagram, with a correct checksum.
Packet BuildUDP6(const IPv6Addr& src, uint16_t sport, const IPv6Addr& dst, uint16_t dport,
                 std::span<const uint8_t> payload);

struct UDP6 {
  IPv6Addr src{}, dst{};
  uint16_t sport = 0, dport = 0;
  Packet payload;
};
// The datagram of an IPv6/UDP packet without extension headers; nullopt otherwise.
std::optional<UDP6> ParseUDP6(std::span<const uint8_t> packet);

}  // namespace quorval::overlay::testing
