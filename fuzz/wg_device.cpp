// SPDX-License-Identifier: GPL-3.0-or-later
// Datagrams from the network into our WireGuard device with one configured
// peer. The target plays that peer: the fuzzed input is a program of raw
// datagrams, real handshake initiations (optionally corrupted after their
// MACs, or with fuzzed bodies under valid MACs), cookie replies, transport
// datagrams sealed with the session's real keys around fuzzed IP packets,
// and clock steps. Everything reaches the device's own receive path.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "fuzz/crypto_shim.h"
#include "fuzz/no_input_leak_check.h"
#include "fuzz/wg_doubles.h"
#include "lib/wireguard/clock.h"
#include "lib/wireguard/cookie.h"
#include "lib/wireguard/crypto.h"
#include "lib/wireguard/device.h"
#include "lib/wireguard/device_impl.h"
#include "lib/wireguard/messages.h"
#include "lib/wireguard/noise.h"

using namespace quorval;
using namespace quorval::wireguard;

namespace {

std::string Hex(const crypto::Key& k) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t b : k) {
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

crypto::Key Fill(uint8_t v) {
  crypto::Key k;
  k.fill(v);
  return k;
}

struct World {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  fuzz::Outputs out;
  std::unique_ptr<Device> dev;
  Identity device_id, peer_id;
  Endpoint peer_ep;
  std::string config;

  World() {
    crypto::Init();
    device_id.Set(Fill(0x41));
    peer_id.Set(Fill(0x42));
    ParseEndpoint("192.0.2.2:51821", peer_ep);
    DeviceOptions opts;
    opts.clock = clock;
    opts.jitter = [] { return int64_t{0}; };
    dev = std::make_unique<Device>(std::make_unique<fuzz::FuzzTun>(out),
                                   std::make_unique<fuzz::FuzzBind>(out), Logger{}, opts);
    // Changing the port reopens the transport, so it is set once; every input replaces the peer.
    config = "private_key=" + Hex(device_id.private_key) + "\nreplace_peers=true\n" +
             "public_key=" + Hex(peer_id.public_key) + "\nendpoint=192.0.2.2:51821\n" +
             "allowed_ip=10.9.0.2/32\nallowed_ip=fd00::2/128\n";
    if (!dev->IpcSet("listen_port=51820\n" + config)) abort();
    // The TUN device's up event brings the device up on its own routine.
    while (!dev->impl().up.load()) std::this_thread::yield();
  }
};

World& TheWorld() {
  static World* w = [] {
    auto* world = new World;
    // The device's routines keep buffers in thread-local storage; they end before
    // LeakSanitizer's check at exit (registered earlier, so it runs later), which
    // would otherwise call those buffers leaks.
    std::atexit([] { TheWorld().dev->Close(); });
    return world;
  }();
  return *w;
}

// The peer's side of one exchange.
struct PeerSide {
  Handshake hs;
  CookieGenerator cookies;
  uint32_t index = 0;
  bool have_keys = false;
  crypto::Key send{}, receive{};
  uint32_t receiver = 0;  // the device's index for us
  uint64_t counter = 0;
};

void Feed(World& w, std::vector<uint8_t> msg) {
  Device::Impl& impl = w.dev->impl();
  if (msg.size() > kMaxSegmentSize) msg.resize(kMaxSegmentSize);
  if (msg.size() >= 4) {
    uint32_t type = LoadLe32(msg.data());
    bool handshake = (type == kMessageInitiation && msg.size() == kInitiationSize) ||
                     (type == kMessageResponse && msg.size() == kResponseSize) ||
                     (type == kMessageCookieReply && msg.size() == kCookieReplySize);
    if (handshake) {
      // What the handshake routine would do with it, here on this thread.
      HandshakeItem item;
      std::memcpy(item.data, msg.data(), msg.size());
      item.size = msg.size();
      item.source = w.peer_ep;
      impl.HandleHandshake(item);
      return;
    }
  }
  // One receive buffer for the whole run, as the device's receive routine keeps
  // its own; emptied after each datagram so that no input sees another's bytes.
  static std::vector<uint8_t> buf(kPacketBufferSize);
  std::copy(msg.begin(), msg.end(), buf.begin());
  RouteCache cache;
  Device::Impl::TunBatch to_tun;
  impl.HandleDatagram(buf.data(), msg.size(), w.peer_ep, cache, to_tun);
  impl.WriteToTun(to_tun);
  std::fill_n(buf.begin(), std::min(buf.size(), msg.size() + kPaddingMultiple + crypto::kTagSize), 0);
}

// Takes the device's answer to our initiation, if it sent one.
void TakeResponse(World& w, PeerSide& p) {
  for (auto& d : w.out.TakeSent()) {
    if (d.size() != kResponseSize || LoadLe32(d.data()) != kMessageResponse) continue;
    if (LoadLe32(d.data() + response::kReceiver) != p.index) continue;
    if (!ConsumeResponse(w.peer_id, p.hs, d.data())) continue;
    bool initiator = false;
    if (!DeriveKeys(p.hs, p.send, p.receive, initiator) || !initiator) abort();
    p.receiver = LoadLe32(d.data() + response::kSender);
    p.counter = 0;
    p.have_keys = true;
  }
}

std::vector<uint8_t> InnerPacket(FuzzedDataProvider& in) {
  // Mostly packets from the peer's own tunnel addresses, so that they pass the allowed-IPs check.
  auto body = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 1400));
  switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0:
      if (body.size() >= 20) {
        body[0] = 0x45;
        body[2] = static_cast<uint8_t>(body.size() >> 8);
        body[3] = static_cast<uint8_t>(body.size());
        const uint8_t src[4] = {10, 9, 0, 2};
        std::memcpy(&body[12], src, 4);
      }
      break;
    case 1:
      if (body.size() >= 40) {
        body[0] = 0x60;
        size_t payload = body.size() - 40;
        body[4] = static_cast<uint8_t>(payload >> 8);
        body[5] = static_cast<uint8_t>(payload);
        uint8_t src[16] = {0xfd, 0};
        src[15] = 2;
        std::memcpy(&body[8], src, 16);
      }
      break;
    default:
      break;
  }
  return body;
}

}  // namespace

// The device's routines and timers allocate on their own threads while an input runs.
QUORVAL_FUZZ_NO_INPUT_LEAK_CHECK()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = TheWorld();
  fuzz::ResetRandom();
  // Each input starts from the configured peer without any session.
  if (!w.dev->IpcSet(w.config)) abort();
  (void)w.out.TakeSent();
  {
    std::lock_guard lock(w.out.mu);
    w.out.written.clear();
  }
  PeerSide p;
  p.hs.remote_static = w.device_id.public_key;
  p.hs.Precompute(w.peer_id);
  p.cookies.Init(w.device_id.public_key);

  FuzzedDataProvider in(data, size);
  int steps = 0;
  int64_t advanced = 0;
  while (in.remaining_bytes() > 0 && ++steps < 32) {
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
      case 0:  // any datagram
        Feed(w, in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 2000)));
        break;
      case 1: {  // a real initiation, maybe corrupted after its MACs were computed
        std::vector<uint8_t> msg(kInitiationSize);
        p.index = in.ConsumeIntegral<uint32_t>();
        if (!CreateInitiation(w.peer_id, p.hs, MakeTai64n(w.clock->WallNow()), p.index, msg.data())) abort();
        p.cookies.AddMacs(msg.data(), msg.size(), w.clock->Now());
        if (in.ConsumeBool())
          msg[in.ConsumeIntegralInRange<size_t>(0, msg.size() - 1)] ^= in.ConsumeIntegral<uint8_t>();
        Feed(w, msg);
        TakeResponse(w, p);
        break;
      }
      case 2: {  // fuzzed handshake bodies under valid MACs
        bool initiation = in.ConsumeBool();
        std::vector<uint8_t> msg = in.ConsumeBytes<uint8_t>(initiation ? kInitiationSize : kResponseSize);
        msg.resize(initiation ? kInitiationSize : kResponseSize);
        StoreLe32(msg.data(), initiation ? kMessageInitiation : kMessageResponse);
        p.cookies.AddMacs(msg.data(), msg.size(), w.clock->Now());
        Feed(w, msg);
        break;
      }
      case 3: {  // a cookie reply to our last initiation
        std::vector<uint8_t> msg = in.ConsumeBytes<uint8_t>(kCookieReplySize);
        msg.resize(kCookieReplySize);
        StoreLe32(msg.data(), kMessageCookieReply);
        StoreLe32(msg.data() + cookie_reply::kReceiver, p.index);
        Feed(w, msg);
        break;
      }
      case 4: {  // a transport datagram sealed with the session keys
        if (!p.have_keys) break;
        std::vector<uint8_t> plain = InnerPacket(in);
        uint64_t counter = in.ConsumeBool() ? p.counter++ : in.ConsumeIntegral<uint64_t>();
        std::vector<uint8_t> msg(kTransportHeaderSize + plain.size() + crypto::kTagSize);
        StoreLe32(msg.data(), kMessageTransport);
        StoreLe32(msg.data() + transport::kReceiver, p.receiver);
        StoreLe64(msg.data() + transport::kCounter, counter);
        crypto::Seal(msg.data() + kTransportHeaderSize, p.send, counter,
                     crypto::Bytes(plain.data(), plain.size()), crypto::Bytes());
        Feed(w, msg);
        break;
      }
      case 5: {  // time passes: within a session, past rekey (120 s), past reject (180 s)
        static constexpr int64_t kSteps[] = {kSecond / 10, kSecond, 10 * kSecond, 130 * kSecond,
                                             190 * kSecond};
        int64_t step = in.PickValueInArray(kSteps);
        // The clock is shared by all inputs and never goes back; at most 400 s per input keeps it in range.
        if (advanced + step > 400 * kSecond) break;
        advanced += step;
        w.clock->Advance(step);
        break;
      }
    }
  }
  return 0;
}
