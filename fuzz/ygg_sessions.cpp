// SPDX-License-Identifier: GPL-3.0-or-later
// The encrypted session layer as a remote node drives it: session Init, Ack
// and Traffic messages from a peer. Two session tables (our node A and a peer
// B, the seeds of the recorded link) talk through queues; the fuzzed input is
// a program that makes either side send, delivers, drops or corrupts what is
// in flight, and injects raw messages from B. Each side keeps at most one
// session with the other, whatever arrives.
#include <fuzzer/FuzzedDataProvider.h>
#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <vector>

#include "fuzz/crypto_shim.h"
#include "lib/ygg/network/clock.h"
#include "lib/ygg/network/crypto.h"
#include "lib/ygg/session/recv_queue.h"
#include "lib/ygg/session/sessions.h"

using namespace quorval;
using namespace quorval::ygg;
using namespace quorval::ygg::session;

namespace {

PrivateKey FromSeed(uint8_t fill) {
  std::array<uint8_t, 32> seed;
  seed.fill(fill);
  PrivateKey key;
  std::array<uint8_t, 32> pub;
  crypto_sign_seed_keypair(pub.data(), key.data(), seed.data());
  return key;
}

// The two identities, made once for the whole run.
struct Identity {
  PrivateKey key;
  PublicKey pub;
  explicit Identity(uint8_t seed) : key(FromSeed(seed)), pub(PublicOf(key)) {}
};

struct Side {
  const PrivateKey& key;
  const PublicKey& pub;
  RecvQueue received{1 << 16};
  std::deque<std::vector<uint8_t>> outbox;  // messages this side sent to the other
  Sessions sessions;

  explicit Side(const Identity& id)
      : key(id.key),
        pub(id.pub),
        sessions(
            key,
            [this](const PublicKey&, Packet p, Origin) {
              outbox.emplace_back(p.span().begin(), p.span().end());
            },
            received) {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (InitCrypto(), true);
  (void)ready;
  static const Identity id_a(0x11), id_b(0x22);
  fuzz::ResetRandom();
  FuzzedDataProvider in(data, size);
  Side a(id_a), b(id_b);
  Side* sides[2] = {&a, &b};
  int steps = 0;
  while (in.remaining_bytes() > 0 && ++steps < 64) {
    switch (in.ConsumeIntegralInRange<int>(0, 4)) {
      case 0: {  // one side writes a payload to the other
        Side& from = *sides[in.ConsumeBool()];
        Side& to = &from == &a ? b : a;
        auto payload = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 1500));
        from.sessions.WriteTo(to.pub, payload);
        break;
      }
      case 1: {  // the oldest message in flight arrives, possibly corrupted or cut short
        Side& from = *sides[in.ConsumeBool()];
        Side& to = &from == &a ? b : a;
        if (from.outbox.empty()) break;
        std::vector<uint8_t> msg = std::move(from.outbox.front());
        from.outbox.pop_front();
        if (in.ConsumeBool() && !msg.empty()) {
          msg[in.ConsumeIntegralInRange<size_t>(0, msg.size() - 1)] ^=
              in.ConsumeIntegralInRange<uint8_t>(1, 255);
        }
        if (in.ConsumeBool()) msg.resize(in.ConsumeIntegralInRange<size_t>(0, msg.size()));
        to.sessions.HandleData(from.pub, msg);
        break;
      }
      case 2: {  // a message is lost or arrives twice
        Side& from = *sides[in.ConsumeBool()];
        if (from.outbox.empty()) break;
        if (in.ConsumeBool()) {
          from.outbox.pop_front();
        } else {
          from.outbox.push_back(from.outbox.front());
        }
        break;
      }
      case 3: {  // raw bytes claimed to come from B
        auto msg = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 400));
        a.sessions.HandleData(b.pub, msg);
        break;
      }
      case 4:  // housekeeping, now and after everything expired
        a.sessions.Maintain(NowNs() + (in.ConsumeBool() ? 0 : kSessionTimeoutNs * 2));
        b.sessions.Maintain(NowNs());
        break;
    }
    if (a.outbox.size() > 64) a.outbox.pop_front();
    if (b.outbox.size() > 64) b.outbox.pop_front();
  }
  // Whatever is left in flight arrives unharmed; both tables stay within bounds.
  for (int round = 0; round < 4; ++round) {
    while (!b.outbox.empty()) {
      auto msg = std::move(b.outbox.front());
      b.outbox.pop_front();
      a.sessions.HandleData(b.pub, msg);
    }
    while (!a.outbox.empty()) {
      auto msg = std::move(a.outbox.front());
      a.outbox.pop_front();
      b.sessions.HandleData(a.pub, msg);
    }
  }
  if (a.sessions.session_count() > 1 || b.sessions.session_count() > 1) abort();
  a.received.Close();
  b.received.Close();
  return 0;
}
