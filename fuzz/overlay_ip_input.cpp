// SPDX-License-Identifier: GPL-3.0-or-later
// IPv6 packets of any shape from the node's packet pipe into the overlay IP
// stack (lwIP). Each input is a list of packets; a flag per packet has the
// target make it plausible first (version, payload length, our address as
// destination, a correct TCP/UDP/ICMPv6 checksum), so that the packet gets
// past the first checks into fragment reassembly, extension headers, ICMPv6,
// UDP delivery to an open socket and TCP.
#include <fuzzer/FuzzedDataProvider.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/overlay/stack.h"
#include "lib/ygg/packet_pipe.h"

using namespace quorval;

namespace {

constexpr overlay::IPv6Addr kOurs = {0x02, 0x00, 0x5f, 0x6a, 0x9b, 0x9b, 0x17, 0xa8,
                                     0x96, 0xa9, 0x8b, 0xd9, 0x2e, 0x85, 0x73, 0xd4};
constexpr overlay::IPv6Addr kPeer = {0x02, 0x00, 0xbe, 0xca, 0xb4, 0x17, 0x0b, 0x31,
                                     0x4c, 0xff, 0xa0, 0x0d, 0x54, 0x0e, 0x47, 0xa5};
constexpr uint16_t kUdpPort = 7777;

// Hands queued packets to the stack's reader; Drain returns once the reader has
// taken every one and come back for more (so each was fully processed).
class FuzzPipe final : public ygg::PacketPipe {
 public:
  Result<size_t> Read(std::span<uint8_t> buf) override {
    std::unique_lock lock(mu_);
    waiting_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !queue_.empty() || closed_; });
    waiting_ = false;
    if (closed_) return Fail(Error::Closed());
    std::vector<uint8_t> p = std::move(queue_.front());
    queue_.pop_front();
    size_t n = std::min(p.size(), buf.size());
    std::copy_n(p.begin(), n, buf.begin());
    return n;
  }
  Result<size_t> Write(std::span<const uint8_t> packet) override { return packet.size(); }
  Status Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return Ok();
  }
  void SetMTU(uint64_t) override {}
  uint64_t MTU() const override { return 65535; }

  void Push(std::vector<uint8_t> p) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(p));
    cv_.notify_all();
  }
  void Drain() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return (queue_.empty() && waiting_) || closed_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> queue_;
  bool waiting_ = false;
  bool closed_ = false;
};

struct World {
  std::shared_ptr<FuzzPipe> pipe = std::make_shared<FuzzPipe>();
  std::unique_ptr<overlay::Stack> stack;
  std::unique_ptr<overlay::PacketSocket> udp;
  World() {
    auto s = overlay::Stack::New(pipe, kOurs);
    if (!s) abort();
    stack = std::move(*s);
    auto u = stack->ListenUDP(kUdpPort);
    if (!u) abort();
    udp = std::move(*u);
    // Empties the socket as an application would.
    reader = std::thread([this] {
      std::vector<uint8_t> buf(65536);
      overlay::PacketSocket::Addr from;
      while (udp->ReadFrom(buf, from)) {
      }
    });
  }
  std::thread reader;
};

uint16_t Checksum(const std::vector<uint8_t>& p, uint8_t next, size_t offset) {
  uint32_t sum = 0;
  auto add = [&](const uint8_t* d, size_t n) {
    for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(d[i]) << 8 | d[i + 1];
    if (n & 1) sum += uint32_t(d[n - 1]) << 8;
  };
  add(&p[8], 32);  // source and destination
  size_t len = p.size() - offset;
  uint8_t pseudo[8] = {
      uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len), 0, 0, 0, next};
  add(pseudo, 8);
  add(&p[offset], len);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// Version, length, addresses and the upper-layer checksum of a packet whose
// first header is directly followed by TCP, UDP or ICMPv6.
void MakePlausible(std::vector<uint8_t>& p, FuzzedDataProvider& in) {
  if (p.size() < 40) p.resize(40);
  p[0] = static_cast<uint8_t>(0x60 | (p[0] & 0x0f));
  size_t payload = p.size() - 40;
  p[4] = static_cast<uint8_t>(payload >> 8);
  p[5] = static_cast<uint8_t>(payload);
  std::copy(kPeer.begin(), kPeer.end(), p.begin() + 8);
  std::copy(kOurs.begin(), kOurs.end(), p.begin() + 24);
  static constexpr uint8_t kNext[] = {6, 17, 58, 44, 0, 60};
  p[6] = in.PickValueInArray(kNext);
  size_t at = 0;
  switch (p[6]) {
    case 6:
      if (payload >= 20) at = 16;
      break;
    case 17:
      if (payload >= 8) {
        p[42] = kUdpPort >> 8;
        p[43] = kUdpPort & 0xff;
        p[44] = static_cast<uint8_t>(payload >> 8);
        p[45] = static_cast<uint8_t>(payload);
        at = 6;
      }
      break;
    case 58:
      if (payload >= 4) at = 2;
      break;
  }
  if (at != 0) {
    p[40 + at] = p[41 + at] = 0;
    uint16_t sum = Checksum(p, p[6], 40);
    p[40 + at] = static_cast<uint8_t>(sum >> 8);
    p[41 + at] = static_cast<uint8_t>(sum);
  }
}

}  // namespace

// lwIP links the fragments it holds for reassembly through a packed helper
// written over each fragment's header, so the pointers are unaligned; LeakSanitizer
// would call every held fragment a leak without looking at unaligned words.
extern "C" const char* __lsan_default_options() { return "use_unaligned=1"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* w = new World;
  FuzzedDataProvider in(data, size);
  int packets = 0;
  while (in.remaining_bytes() > 0 && ++packets <= 16) {
    bool plausible = in.ConsumeBool();
    auto p = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 1500));
    if (plausible) MakePlausible(p, in);
    w->pipe->Push(std::move(p));
  }
  w->pipe->Drain();
  return 0;
}
