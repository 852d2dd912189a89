// SPDX-License-Identifier: GPL-3.0-or-later
// A node on a hostile network: traffic from forged senders, Inits from
// self-made keys and a deep signed tree from one peer must not lock the user
// out of their own server, and the state they create stays bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "lib/ygg/network/crypto.h"
#include "lib/ygg/network/key_hash.h"
#include "lib/ygg/network/messages.h"
#include "lib/ygg/network/pathfinder.h"
#include "lib/ygg/network/traffic_frame.h"
#include "lib/ygg/network/tree.h"
#include "lib/ygg/network/wire.h"
#include "lib/ygg/session/handshake.h"
#include "lib/ygg/session/recv_queue.h"
#include "lib/ygg/session/sessions.h"
#include "tests/lib/ygg/testing/network_harness.h"
#include "tests/lib/ygg/testing/session_pair.h"
#include "tests/lib/ygg/testing/signed_chain.h"
#include "tests/lib/ygg/testing/test_util.h"

namespace quorval::ygg::session {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::Deliver;
using testing::Links;
using testing::Node;
using testing::PopWithin;

// Keys sorted by public key: the first is the root of any tree they form.
std::vector<PrivateKey> SortedKeys(size_t n) {
  std::vector<PrivateKey> keys(n);
  for (auto& k : keys) k = testing::RandomKey();
  std::sort(keys.begin(), keys.end(),
            [](const PrivateKey& a, const PrivateKey& b) { return KeyLess(PublicOf(a), PublicOf(b)); });
  return keys;
}

// A raw peer of node: the test writes frames; what the node sends is counted by type.
class RawPeer {
 public:
  RawPeer(Links& links, Node& node) : key(testing::RandomKey()) {
    stream_ = links.ConnectRaw(node, PublicOf(key), result_);
    drain_ = std::thread([this] {
      std::vector<uint8_t> pending;
      while (result_.wait_for(0s) != std::future_status::ready) {
        auto got = testing::ReadFor(*stream_, 100ms);
        pending.insert(pending.end(), got.begin(), got.end());
        for (;;) {
          WireReader r(pending);
          uint64_t len = 0;
          if (!r.Uvarint(len) || len == 0 || r.rest().size() < len) break;
          const size_t header = r.offset();
          ++received_[pending[header]];
          pending.erase(pending.begin(), pending.begin() + header + len);
        }
      }
    });
  }
  ~RawPeer() {
    stream_->Close();
    drain_.join();
  }
  void Write(std::span<const uint8_t> bytes) {
    for (size_t off = 0; off < bytes.size(); off += 65536) {
      auto st = stream_->Write(bytes.subspan(off, std::min<size_t>(65536, bytes.size() - off)));
      ASSERT_TRUE(st) << st.error().text();
    }
  }
  // Returns once the node has handled everything written before: it answers a SigReq in order.
  void Barrier() {
    const uint64_t before = received_[static_cast<uint8_t>(FrameType::kSigRes)];
    std::vector<uint8_t> body;
    EncodeSigReq(body, SigReq{1, before + 1});
    Write(MakeFrame(FrameType::kSigReq, body));
    for (int i = 0; i < 600 && received_[static_cast<uint8_t>(FrameType::kSigRes)] == before; ++i) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_GT(received_[static_cast<uint8_t>(FrameType::kSigRes)], before) << "the node stopped answering";
  }

  PrivateKey key;

 private:
  std::unique_ptr<testing::SocketStream> stream_;
  std::future<Status> result_;
  std::array<std::atomic<uint64_t>, 256> received_{};
  std::thread drain_;
};

void WaitForTree(Node& n, size_t keys) {
  for (int i = 0; i < 250 && n.net->TreeKeys().size() < keys; ++i) std::this_thread::sleep_for(20ms);
}

// Frames that make the node answer senders it does not know: session Traffic
// from forged source keys, or signed Inits from self-made keys.
std::vector<uint8_t> UnknownSenderFlood(const PublicKey& to, size_t count, bool inits) {
  std::vector<uint8_t> flood;
  for (size_t i = 0; i < count; ++i) {
    const PrivateKey k = testing::RandomKey();
    Packet msg;
    if (inits) {
      HandshakeContent c{BoxKeyPair::Generate().pub, BoxKeyPair::Generate().pub, 0, 1};
      msg = EncodeHandshake(kSessionInit, c, k, to, kTrafficHeadroom);
    } else {
      const uint8_t traffic[] = {kSessionTraffic};
      msg = Packet::Copy(traffic, kTrafficHeadroom);
    }
    Packet p = LocalTrafficFrame(std::move(msg), Path{}, Path{}, PublicOf(k), to, kNoWatermark);
    flood.insert(flood.end(), p.span().begin(), p.span().end());
  }
  return flood;
}

TEST(Hostile, UnknownSendersDoNotLockOutLookupsForOurOwnTraffic) {
  InitCrypto();
  struct Case {
    const char* name;
    bool inits;
  } cases[] = {
      {"traffic from forged source keys", false},
      {"signed Inits from self-made keys", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto keys = SortedKeys(2);
    Node a(keys[0]), server(keys[1]);  // a is the root: its coordinates are empty
    Links links;
    links.Connect(a, server);
    WaitForTree(a, 2);
    // More senders than the node keeps lookups in flight. Made before the
    // link comes up: a peer silent for long loses its link.
    const auto flood = UnknownSenderFlood(a.pub, kMaxRumors + 200, c.inits);
    RawPeer attacker(links, a);
    attacker.Write(flood);
    attacker.Barrier();
    ASSERT_TRUE(Deliver(a, server, "to my own server", 10s));
    ASSERT_TRUE(Deliver(server, a, "and back", 5s));
  }
}

// Our server's table flooded with handshakes from self-made keys.
struct FloodedPair : testing::SessionPair {
  // Inits from count self-made keys, each a valid signed handshake.
  void Flood(size_t count) {
    for (size_t i = 0; i < count; ++i) {
      const PrivateKey k = testing::RandomKey();
      BoxKeyPair c = BoxKeyPair::Generate(), n = BoxKeyPair::Generate();
      Packet init = EncodeHandshake(kSessionInit, HandshakeContent{c.pub, n.pub, 0, 1}, k, own_pub, 0);
      own->HandleData(PublicOf(k), init.span());
    }
  }
};

TEST(Hostile, SelfMadeKeysDoNotLockOutOurServersSession) {
  InitCrypto();
  struct Case {
    const char* name;
    bool established_first;
  } cases[] = {
      {"the session is still being set up (our Init is out)", false},
      {"the session was up before the flood", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FloodedPair p;
    if (c.established_first) {
      p.own->WriteTo(p.server_pub, Bytes("first"));
      p.Pump();
      ASSERT_EQ(PopWithin(p.server_in, 1s), "first");
      p.Flood(4 * FloodedPair::kCapacity);
    } else {
      p.own->WriteTo(p.server_pub, Bytes("first"));
      p.Flood(4 * FloodedPair::kCapacity);
      p.Pump();
      ASSERT_EQ(PopWithin(p.server_in, 1s), "first");
    }
    EXPECT_LE(p.own->session_count(), FloodedPair::kCapacity);
    p.server.WriteTo(p.own_pub, Bytes("from the server"));
    p.Pump();
    EXPECT_EQ(PopWithin(p.own_in, 1s), "from the server");
    p.own->WriteTo(p.server_pub, Bytes("to the server"));
    p.Pump();
    EXPECT_EQ(PopWithin(p.server_in, 1s), "to the server");
  }
}

// Announces of a validly signed chain of count self-made keys, each the parent of the one before.
std::vector<uint8_t> SignedChain(size_t count) {
  std::vector<PrivateKey> keys(count);
  for (auto& k : keys) k = testing::RandomKey();
  return testing::SignedChain(keys);
}

TEST(Hostile, OnePeerCannotFillTheTreeTable) {
  InitCrypto();
  auto keys = SortedKeys(2);
  Node a(keys[0]), c(keys[1]);
  Links links;
  const auto chain = SignedChain(kMaxInfos + 100);
  RawPeer attacker(links, a);
  attacker.Write(chain);
  attacker.Barrier();
  EXPECT_LE(a.net->TreeKeys().size(), kMaxInfosPerPeer + 1);
  links.Connect(a, c);
  ASSERT_TRUE(Deliver(a, c, "to an honest peer", 10s));
  ASSERT_TRUE(Deliver(c, a, "and back", 5s));
}

}  // namespace
}  // namespace quorval::ygg::session
