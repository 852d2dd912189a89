// SPDX-License-Identifier: GPL-3.0-or-later
// Two (or three) devices on the in-memory network: handshakes, data, rekeying,
// replay, roaming, timers on a manual clock, and hostile datagrams.
#include <gtest/gtest.h>

#include <random>

#include "lib/wireguard/cookie.h"
#include "lib/wireguard/device_impl.h"
#include "lib/wireguard/messages.h"
#include "lib/wireguard/noise.h"
#include "tests/lib/wireguard/harness.h"

namespace quorval::wireguard::testing {
namespace {

using namespace std::chrono_literals;

Endpoint Ep(const std::string& text) {
  Endpoint ep;
  EXPECT_TRUE(ParseEndpoint(text, ep)) << text;
  return ep;
}

std::vector<uint8_t> Payload(size_t n, uint8_t seed) {
  std::vector<uint8_t> p(n);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(seed + i * 31);
  return p;
}

class Devices : public ::testing::Test {
 protected:
  struct Seen {
    Endpoint from, to;
    uint32_t type;
    size_t size;
    uint32_t receiver;
  };

  std::shared_ptr<MemoryNetwork> net = std::make_shared<MemoryNetwork>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::unique_ptr<Node> a, b;
  std::mutex mu;
  std::vector<Seen> seen;
  std::vector<Packet> captured;  // transport datagrams a -> b with data in them
  std::function<bool(const Endpoint&, const Endpoint&, Packet&)> drop;  // true: drop

  void SetUp() override {
    net->SetFilter([this](const Endpoint& from, const Endpoint& to, Packet& p) {
      std::lock_guard lock(mu);
      uint32_t type = p.size() >= 4 ? LoadLe32(p.data()) : 0;
      uint32_t receiver = 0;
      if (type == kMessageTransport && p.size() >= 16) receiver = LoadLe32(p.data() + 4);
      if (type == kMessageResponse && p.size() >= 12) receiver = LoadLe32(p.data() + 8);
      seen.push_back({from, to, type, p.size(), receiver});
      if (type == kMessageTransport && p.size() > kKeepaliveSize && a && from.port == 51820)
        captured.push_back(p);
      return !(drop && drop(from, to, p));
    });
    a = std::make_unique<Node>(net, "192.0.2.1", clock);
    // Different jitters, as real random ones would be, so that simultaneous
    // retries do not cross forever.
    b = std::make_unique<Node>(net, "192.0.2.2", clock, [] { return 150 * kMillisecond; });
  }

  void TearDown() override {
    if (a) a->dev->Close();
    if (b) b->dev->Close();
  }

  std::string PeerA(const std::string& extra = "") {
    return "public_key=" + HexKey(a->pub) + "\nallowed_ip=10.0.0.1/32\nallowed_ip=fd00::1/128\n" + extra;
  }
  std::string PeerB(const std::string& extra = "") {
    return "public_key=" + HexKey(b->pub) +
           "\nendpoint=192.0.2.2:51821\nallowed_ip=10.0.0.2/32\nallowed_ip=fd00::2/128\n" + extra;
  }

  void Configure(const std::string& a_extra = "", const std::string& b_extra = "") {
    ASSERT_TRUE(a->dev->IpcSet("private_key=" + HexKey(a->priv) + "\nlisten_port=51820\n" + PeerB(a_extra)));
    ASSERT_TRUE(b->dev->IpcSet("private_key=" + HexKey(b->priv) + "\nlisten_port=51821\n" + PeerA(b_extra)));
    ASSERT_TRUE(a->dev->Up());
    ASSERT_TRUE(b->dev->Up());
  }

  int Count(uint32_t type, const std::string& from_ip, size_t size = 0) {
    std::lock_guard lock(mu);
    Endpoint f = Ep(from_ip + ":1");
    int n = 0;
    for (auto& s : seen) {
      if (s.type == type && s.from.ip == f.ip && (size == 0 || s.size == size)) ++n;
    }
    return n;
  }

  // Sends one packet a -> b (or b -> a) and expects it delivered unchanged.
  void ExpectDelivered(Node& from, Node& to, const Packet& packet) {
    from.tun->Inject(packet);
    auto got = to.tun->Written(3000ms);
    ASSERT_TRUE(got.has_value()) << "packet not delivered";
    EXPECT_EQ(*got, packet);
  }
  void ExpectNotDelivered(Node& from, Node& to, const Packet& packet) {
    from.tun->Inject(packet);
    auto got = to.tun->Written(300ms);
    EXPECT_FALSE(got.has_value()) << "packet delivered though it should not be";
  }

  // Lets time pass a second at a time, so that timers fire in their real order
  // (one big jump would fire them all at once, in any order).
  void Pass(int64_t ns) {
    while (ns > 0) {
      int64_t step = std::min<int64_t>(ns, kSecond);
      clock->Advance(step);
      ns -= step;
      std::this_thread::sleep_for(3ms);
    }
  }

  Packet AtoB(size_t n = 100, uint8_t seed = 1) {
    return Ipv4Packet("10.0.0.1", "10.0.0.2", Payload(n, seed));
  }
  Packet BtoA(size_t n = 100, uint8_t seed = 2) {
    return Ipv4Packet("10.0.0.2", "10.0.0.1", Payload(n, seed));
  }

  void Handshake() {
    ExpectDelivered(*a, *b, AtoB());
    ExpectDelivered(*b, *a, BtoA());
  }
};

TEST_F(Devices, HandshakeThenDataBothWaysOverIpv4AndIpv6) {
  Configure();
  Handshake();
  ExpectDelivered(*a, *b, Ipv6Packet("fd00::1", "fd00::2", Payload(1000, 3)));
  ExpectDelivered(*b, *a, Ipv6Packet("fd00::2", "fd00::1", Payload(1380, 4)));
  ExpectDelivered(*a, *b, AtoB(0));  // an empty UDP packet is still a packet
  EXPECT_EQ(Count(kMessageInitiation, "192.0.2.1"), 1);
  EXPECT_EQ(Count(kMessageResponse, "192.0.2.2"), 1);

  std::string ga = a->Get(), gb = b->Get();
  EXPECT_NE(UapiValue(ga, "last_handshake_time_sec"), "0");
  EXPECT_NE(UapiValue(gb, "last_handshake_time_sec"), "0");
  EXPECT_EQ(std::stoll(UapiValue(ga, "last_handshake_time_sec")), clock->WallNow() / kSecond);
  EXPECT_GT(std::stoull(UapiValue(ga, "tx_bytes")), 1000u);
  EXPECT_GT(std::stoull(UapiValue(gb, "rx_bytes")), 1000u);
  // b learnt a's endpoint from the handshake.
  EXPECT_EQ(UapiValue(gb, "endpoint"), "192.0.2.1:51820");
  // Every transport datagram is padded to a multiple of 16 inside (header 16 + tag 16),
  // but never past the MTU: the 1420-byte packet stays 1420.
  std::lock_guard lock(mu);
  for (auto& s : seen) {
    if (s.type == kMessageTransport && s.size - 32 != 1420) {
      EXPECT_EQ((s.size - 32) % 16, 0u) << s.size;
    }
  }
}

TEST_F(Devices, ReplayedOrAlteredTransportDatagramsAreDropped) {
  Configure();
  Handshake();
  ExpectDelivered(*a, *b, AtoB(200, 9));
  Packet copy;
  {
    std::lock_guard lock(mu);
    ASSERT_FALSE(captured.empty());
    copy = captured.back();
  }
  std::string rx = UapiValue(b->Get(), "rx_bytes");
  net->Deliver(Ep("192.0.2.1:51820"), Ep("192.0.2.2:51821"), copy);
  Packet altered = copy;
  altered[40] ^= 0x20;
  altered[8] ^= 0x01;  // a fresh counter but a broken tag
  net->Deliver(Ep("192.0.2.1:51820"), Ep("192.0.2.2:51821"), altered);
  EXPECT_FALSE(b->tun->Written(300ms).has_value());
  EXPECT_EQ(UapiValue(b->Get(), "rx_bytes"), rx);
  EXPECT_EQ(b->dev->Stats().rejected, 2u);  // the replay and the forgery
  ExpectDelivered(*a, *b, AtoB(20, 10));    // and the session still works
  EXPECT_EQ(b->dev->Stats().Total(), 2u);
}

TEST_F(Devices, RoamingPeerIsFollowed) {
  Configure();
  Handshake();
  a->bind->MoveTo("192.0.2.77");
  ExpectDelivered(*a, *b, AtoB(50, 5));
  EXPECT_EQ(UapiValue(b->Get(), "endpoint"), "192.0.2.77:51820");
  ExpectDelivered(*b, *a, BtoA(50, 6));
}

TEST_F(Devices, PacketsOnlyReachThePeerOwningTheDestinationAndFromItsSources) {
  Configure();
  Handshake();
  // No peer for this destination: dropped.
  a->tun->Inject(Ipv4Packet("10.0.0.1", "10.9.9.9", Payload(10, 1)));
  // A source b does not accept from a.
  ExpectNotDelivered(*a, *b, Ipv4Packet("10.0.0.99", "10.0.0.2", Payload(10, 1)));
  ExpectNotDelivered(*a, *b, Ipv6Packet("fd00::99", "fd00::2", Payload(10, 1)));
  ExpectDelivered(*a, *b, AtoB());
  EXPECT_EQ(a->dev->Stats().unroutable, 1u);
  EXPECT_EQ(b->dev->Stats().disallowed_source, 2u);
  EXPECT_EQ(ToString(b->dev->Stats()),
            "dropped 2 (tun-read 0, unroutable 0, staged-overflow 0, staged-flushed 0, send 0, receive 0, "
            "handshake-queue 0, rejected 0, source 2, tun-write 0)");
}

// TUN devices and transports that hand over several packets per call: every packet
// arrives, in order, and the sender passes each batch to its transport in one call.
// Again with transports that hand over each datagram in a buffer of its own, which
// the device decrypts in place.
class DeviceBatches : public Devices, public ::testing::WithParamInterface<bool> {};

TEST_P(DeviceBatches, PacketsArriveCompleteAndInOrder) {
  a.reset();
  b.reset();
  a = std::make_unique<Node>(
      net, "192.0.2.1", clock, [] { return int64_t{0}; }, 16);
  b = std::make_unique<Node>(
      net, "192.0.2.2", clock, [] { return 150 * kMillisecond; }, 16);
  a->bind->SetHandsPackets(GetParam());
  b->bind->SetHandsPackets(GetParam());
  Configure();
  Handshake();
  std::vector<Packet> burst;
  for (int i = 0; i < 100; ++i) burst.push_back(AtoB(60 + i * 7, static_cast<uint8_t>(i)));
  a->tun->InjectAll(burst);
  for (int i = 0; i < 100; ++i) {
    auto got = b->tun->Written(3000ms);
    ASSERT_TRUE(got.has_value()) << "packet " << i << " not delivered";
    EXPECT_EQ(*got, burst[i]) << "packet " << i;
  }
  EXPECT_EQ(a->bind->LargestSend(), 16u);
  // Replies in a burst too, across a session that is the responder's.
  std::vector<Packet> replies;
  for (int i = 0; i < 40; ++i) replies.push_back(BtoA(30 + i, static_cast<uint8_t>(i)));
  b->tun->InjectAll(replies);
  for (int i = 0; i < 40; ++i) {
    auto got = a->tun->Written(3000ms);
    ASSERT_TRUE(got.has_value()) << "reply " << i << " not delivered";
    EXPECT_EQ(*got, replies[i]) << "reply " << i;
  }
  EXPECT_EQ(a->dev->Stats().Total() + b->dev->Stats().Total(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Transports, DeviceBatches, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("HandingOverPackets") : std::string("CopyingDatagrams");
                         });

// A burst of equal small packets (as TCP acknowledgements are) must not leave as one long
// run of equal datagrams, which a receiver's UDP offload would join into one: every 32nd is
// one padding block longer. Each still arrives exactly as it was sent.
TEST_F(Devices, BurstsOfEqualSmallPacketsLeaveInShortRunsOfEqualDatagrams) {
  Configure();
  Handshake();
  {
    std::lock_guard lock(mu);
    captured.clear();
  }
  for (int i = 0; i < 200; ++i) {
    Packet p = AtoB(32, static_cast<uint8_t>(i));  // 52 bytes, padded to 64
    a->tun->Inject(p);
    auto got = b->tun->Written(3000ms);
    ASSERT_TRUE(got.has_value()) << "packet " << i << " not delivered";
    ASSERT_EQ(*got, p) << "packet " << i;
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(captured.size(), 200u);
  const size_t plain = kTransportHeaderSize + 64 + crypto::kTagSize;
  size_t run = 0, longest = 0, longer = 0;
  for (size_t i = 0; i < captured.size(); ++i) {
    const size_t size = captured[i].size();
    ASSERT_TRUE(size == plain || size == plain + kPaddingMultiple) << size;
    longer += size != plain;
    run = i > 0 && size == captured[i - 1].size() ? run + 1 : 1;
    longest = std::max(longest, run);
  }
  EXPECT_LE(longest, kSizeBreakInterval - 1);
  EXPECT_GE(longer, 200 / kSizeBreakInterval);
  EXPECT_EQ(a->dev->Stats().Total() + b->dev->Stats().Total(), 0u);
}

// Packets waiting for a session that never comes: the staging room holds the newest
// ones, and every packet pushed out or discarded shows in the counters.
TEST_F(Devices, PacketsLostWhileWaitingForASessionAreCounted) {
  Configure();
  drop = [](const Endpoint&, const Endpoint& to, Packet&) { return to.port == 51821; };
  const size_t extra = 5;
  for (size_t i = 0; i < Peer::kMaxStaged + extra; ++i) a->tun->Inject(AtoB(20, static_cast<uint8_t>(i)));
  ASSERT_TRUE(Eventually([&] { return a->dev->Stats().staged_overflow == extra; }))
      << a->dev->Stats().staged_overflow;
  EXPECT_EQ(a->dev->Stats().staged_flushed, 0u);
  ASSERT_TRUE(a->dev->IpcSet("public_key=" + HexKey(b->pub) + "\nremove=true\n"));
  EXPECT_EQ(a->dev->Stats().staged_flushed, Peer::kMaxStaged);
  EXPECT_EQ(a->dev->Stats().Total(), Peer::kMaxStaged + extra);
}

TEST_F(Devices, ManyPeersAreRoutedByAllowedIps) {
  Node c(net, "192.0.2.3", clock);
  std::string peers = PeerB() + "public_key=" + HexKey(c.pub) +
                      "\nendpoint=192.0.2.3:51822\nallowed_ip=10.0.0.0/24\nallowed_ip=fd00::/64\n";
  // A crowd of peers that are never reached.
  for (int i = 0; i < 200; ++i) {
    crypto::Key k, p;
    crypto::GenerateKeypair(k, p);
    peers += "public_key=" + HexKey(p) + "\nallowed_ip=10.1." + std::to_string(i) + ".0/24\n";
  }
  ASSERT_TRUE(a->dev->IpcSet("private_key=" + HexKey(a->priv) + "\nlisten_port=51820\n" + peers));
  ASSERT_TRUE(b->dev->IpcSet("private_key=" + HexKey(b->priv) + "\nlisten_port=51821\n" + PeerA()));
  ASSERT_TRUE(c.dev->IpcSet("private_key=" + HexKey(c.priv) + "\nlisten_port=51822\npublic_key=" +
                            HexKey(a->pub) + "\nallowed_ip=10.0.0.1/32\nallowed_ip=fd00::1/128\n"));
  ASSERT_TRUE(a->dev->Up());
  ASSERT_TRUE(b->dev->Up());
  ASSERT_TRUE(c.dev->Up());
  ExpectDelivered(*a, *b, AtoB());
  ExpectDelivered(*a, c, Ipv4Packet("10.0.0.1", "10.0.0.3", Payload(30, 1)));
  ExpectDelivered(*a, *b, Ipv6Packet("fd00::1", "fd00::2", Payload(30, 2)));
  ExpectDelivered(*a, c, Ipv6Packet("fd00::1", "fd00::77", Payload(30, 3)));
  ExpectDelivered(c, *a, Ipv4Packet("10.0.0.3", "10.0.0.1", Payload(30, 4)));
  EXPECT_FALSE(b->tun->Written(100ms).has_value());
  c.dev->Close();
}

TEST_F(Devices, MovingAnAllowedIpTakesEffectForTheVeryNextPacket) {
  Node c(net, "192.0.2.3", clock);
  ASSERT_TRUE(a->dev->IpcSet("private_key=" + HexKey(a->priv) + "\nlisten_port=51820\n" + PeerB() +
                             "public_key=" + HexKey(c.pub) +
                             "\nendpoint=192.0.2.3:51822\nallowed_ip=10.0.0.3/32\n"));
  ASSERT_TRUE(b->dev->IpcSet("private_key=" + HexKey(b->priv) + "\nlisten_port=51821\n" + PeerA()));
  ASSERT_TRUE(c.dev->IpcSet("private_key=" + HexKey(c.priv) + "\nlisten_port=51822\npublic_key=" +
                            HexKey(a->pub) + "\nallowed_ip=10.0.0.1/32\n"));
  ASSERT_TRUE(a->dev->Up());
  ASSERT_TRUE(b->dev->Up());
  ASSERT_TRUE(c.dev->Up());
  ExpectDelivered(*a, *b, AtoB(20, 1));
  ExpectDelivered(*b, *a, BtoA(20, 2));
  ExpectDelivered(*a, c, Ipv4Packet("10.0.0.1", "10.0.0.3", Payload(20, 3)));
  // 10.0.0.2 now belongs to c: packets to it go there, and b may no longer send from it.
  ASSERT_TRUE(a->dev->IpcSet("public_key=" + HexKey(c.pub) + "\nallowed_ip=10.0.0.2/32\n"));
  ExpectDelivered(*a, c, AtoB(20, 4));
  EXPECT_FALSE(b->tun->Written(100ms).has_value());
  ExpectNotDelivered(*b, *a, BtoA(20, 5));
  c.dev->Close();
}

TEST_F(Devices, RekeyAfterTimeRotatesToANewSession) {
  Configure();
  Handshake();
  uint32_t first_index;
  {
    std::lock_guard lock(mu);
    first_index = captured.back().size() ? LoadLe32(captured.back().data() + 4) : 0;
  }
  Pass(kRekeyAfterTime + kSecond);
  // Still within reject-after-time: delivered, and a fresh handshake starts.
  ExpectDelivered(*a, *b, AtoB(60, 7));
  ASSERT_TRUE(Eventually([&] { return a->LoggedCount("Received handshake response") == 2; }));
  ExpectDelivered(*a, *b, AtoB(60, 8));
  {
    std::lock_guard lock(mu);
    EXPECT_NE(LoadLe32(captured.back().data() + 4), first_index) << "still on the old session";
  }
  ExpectDelivered(*b, *a, BtoA(60, 9));
  EXPECT_EQ(Count(kMessageInitiation, "192.0.2.1"), 2);
  // Old sessions leave the index table: at most previous, current and next remain.
  EXPECT_LE(a->dev->impl().indices.Size(), 3u);
  EXPECT_LE(b->dev->impl().indices.Size(), 3u);
}

TEST_F(Devices, MessageCountsTriggerRekeyAndThenRefuseTheOldSession) {
  Configure();
  Handshake();
  auto session = [&] {
    std::shared_lock lock(a->dev->impl().peers_mu);
    return a->dev->impl().peers.begin()->second->Current();
  };
  Pass(kRekeyTimeout);  // initiations are at most one per rekey timeout
  // Past rekey-after-messages: the packet still goes, and a new handshake starts.
  session()->send_nonce = kRekeyAfterMessages + 1;
  ExpectDelivered(*a, *b, AtoB(30, 1));
  ASSERT_TRUE(Eventually([&] { return a->LoggedCount("Received handshake response") == 2; }));
  ExpectDelivered(*a, *b, AtoB(30, 2));

  // At reject-after-messages the session is not used at all; the packet waits for
  // the next handshake (after the rate limit of one initiation per rekey timeout).
  size_t sent_before;
  {
    std::lock_guard lock(mu);
    sent_before = captured.size();
  }
  session()->send_nonce = kRejectAfterMessages;
  a->tun->Inject(AtoB(30, 3));
  EXPECT_FALSE(b->tun->Written(200ms).has_value());
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(captured.size(), sent_before) << "sent on a used-up session";
  }
  // Once the rate limit allows, the next packet starts the handshake and both go, in order.
  clock->Advance(kRekeyTimeout);
  a->tun->Inject(AtoB(30, 4));
  auto got = b->tun->Written(3000ms);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, AtoB(30, 3));
  got = b->tun->Written(3000ms);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, AtoB(30, 4));
  EXPECT_EQ(a->LoggedCount("Received handshake response"), 3);
}

TEST_F(Devices, ExpiredSessionIsNotUsedAndStagedPacketsFollowTheNewHandshake) {
  Configure();
  Handshake();
  std::atomic<bool> block{true};
  drop = [&](const Endpoint&, const Endpoint&, Packet& p) {
    return block && LoadLe32(p.data()) != kMessageTransport;
  };
  Pass(kRejectAfterTime + kSecond);
  int before = Count(kMessageInitiation, "192.0.2.1");
  size_t data_before;
  {
    std::lock_guard lock(mu);
    data_before = captured.size();
  }
  ExpectNotDelivered(*a, *b, AtoB(40, 1));
  ASSERT_TRUE(Eventually([&] { return Count(kMessageInitiation, "192.0.2.1") == before + 1; }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(captured.size(), data_before) << "sent data with an expired session";
  }
  block = false;
  clock->Advance(kRekeyTimeout);  // the retransmission gets through
  auto got = b->tun->Written(3000ms);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, AtoB(40, 1));
}

TEST_F(Devices, ReceiverSendsKeepaliveWhenItHasNothingToSay) {
  Configure();
  Handshake();
  ExpectDelivered(*a, *b, AtoB());
  int before = Count(kMessageTransport, "192.0.2.2", kKeepaliveSize);
  clock->Advance(kKeepaliveTimeout);
  EXPECT_TRUE(
      Eventually([&] { return Count(kMessageTransport, "192.0.2.2", kKeepaliveSize) == before + 1; }));
}

TEST_F(Devices, PersistentKeepaliveStartsTheSessionAndKeepsItWarm) {
  Configure();
  ASSERT_TRUE(a->dev->IpcSet(PeerB("persistent_keepalive_interval=25\n")));
  // Switching it on sends a keepalive at once, which needs a handshake.
  ASSERT_TRUE(Eventually([&] { return Count(kMessageTransport, "192.0.2.1", kKeepaliveSize) >= 1; }));
  EXPECT_NE(UapiValue(a->Get(), "last_handshake_time_sec"), "0");
  int before = Count(kMessageTransport, "192.0.2.1", kKeepaliveSize);
  clock->Advance(25 * kSecond);
  EXPECT_TRUE(
      Eventually([&] { return Count(kMessageTransport, "192.0.2.1", kKeepaliveSize) == before + 1; }));
}

TEST_F(Devices, KeepaliveSwitchedOnGoesOutAtOnceWhenItsLineRepeats) {
  Configure();
  // Off before the operation and on after it: switched on, however many lines it took.
  ASSERT_TRUE(a->dev->IpcSet(PeerB("persistent_keepalive_interval=1\npersistent_keepalive_interval=25\n")));
  EXPECT_TRUE(Eventually([&] { return Count(kMessageTransport, "192.0.2.1", kKeepaliveSize) >= 1; }));
}

TEST_F(Devices, UnansweredHandshakeIsRetriedTwentyTimesThenAbandoned) {
  Configure();
  drop = [](const Endpoint&, const Endpoint& to, Packet&) { return to.port == 51821; };
  a->tun->Inject(AtoB());
  ASSERT_TRUE(Eventually([&] { return Count(kMessageInitiation, "192.0.2.1") == 1; }));
  for (int i = 2; i <= 20; ++i) {
    clock->Advance(kRekeyTimeout);
    ASSERT_TRUE(Eventually([&] { return Count(kMessageInitiation, "192.0.2.1") == i; })) << i;
  }
  for (int i = 0; i < 4; ++i) {
    clock->Advance(kRekeyTimeout);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(Count(kMessageInitiation, "192.0.2.1"), 20);
  // A new packet starts a new round.
  a->tun->Inject(AtoB());
  EXPECT_TRUE(Eventually([&] { return Count(kMessageInitiation, "192.0.2.1") == 21; }));
}

TEST_F(Devices, SilencedPeerTriggersNewHandshakeAfterDownAndUp) {
  Configure();
  Handshake();
  b->tun->PostEvent(TunEvent::kDown);
  ASSERT_TRUE(Eventually([&] { return !b->dev->impl().up; }));
  ExpectNotDelivered(*a, *b, AtoB(10, 1));
  b->tun->PostEvent(TunEvent::kUp);
  ASSERT_TRUE(Eventually([&] { return b->bind->opens() == 2; }));
  // b lost its keys; a hears nothing back and starts over after keepalive + rekey timeout.
  ExpectNotDelivered(*a, *b, AtoB(10, 2));
  Pass(kKeepaliveTimeout + kRekeyTimeout);
  ASSERT_TRUE(Eventually([&] { return Count(kMessageInitiation, "192.0.2.1") == 2; }));
  // Packets sent before the response arrives still use the dead session; then one gets through.
  EXPECT_TRUE(Eventually([&] {
    a->tun->Inject(AtoB(10, 3));
    auto got = b->tun->Written(20ms);
    return got && *got == AtoB(10, 3);
  }));
}

TEST_F(Devices, RemovedPeerReaddedWithNewPresharedKeyHandshakesAgain) {
  Configure();
  Handshake();
  crypto::Key psk;
  crypto::RandomBytes(psk.data(), psk.size());
  ASSERT_TRUE(a->dev->IpcSet("public_key=" + HexKey(b->pub) + "\nremove=true\n"));
  ASSERT_TRUE(a->dev->IpcSet(PeerB("preshared_key=" + HexKey(psk) + "\n")));
  // Only one side has the key: the exchange fails.
  ExpectNotDelivered(*a, *b, AtoB(10, 1));
  ASSERT_TRUE(b->dev->IpcSet(PeerA("preshared_key=" + HexKey(psk) + "\n")));
  clock->Advance(kRekeyTimeout);
  auto got = b->tun->Written(3000ms);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, AtoB(10, 1));
  ExpectDelivered(*b, *a, BtoA());
}

TEST_F(Devices, UnderLoadCookieReplyThenMac2IsAccepted) {
  Configure();
  // Pretend b has been flooded: it demands cookies for the next hour.
  b->dev->impl().under_load_until = clock->Now() + 3600 * kSecond;
  a->tun->Inject(AtoB(10, 1));
  ASSERT_TRUE(Eventually([&] { return a->Logged("Received cookie response"); }));
  EXPECT_EQ(Count(kMessageCookieReply, "192.0.2.2"), 1);
  EXPECT_EQ(Count(kMessageResponse, "192.0.2.2"), 0);
  clock->Advance(kRekeyTimeout);  // the retry carries MAC2 with the cookie
  auto got = b->tun->Written(3000ms);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, AtoB(10, 1));
  EXPECT_EQ(Count(kMessageCookieReply, "192.0.2.2"), 1);
}

// Datagrams nobody should act on, sent from many sources.
TEST_F(Devices, GarbageTruncatedAndOversizedDatagramsAreDropped) {
  Configure();
  Handshake();
  Packet initiation;
  {
    // A real initiation a made, to cut and pad.
    Identity id;
    id.Set(a->priv);
    wireguard::Handshake hs;
    hs.remote_static = b->pub;
    hs.Precompute(id);
    initiation.resize(kInitiationSize);
    ASSERT_TRUE(CreateInitiation(id, hs, MakeTai64n(clock->WallNow()), 1, initiation.data()));
    CookieGenerator g;
    g.Init(b->pub);
    g.AddMacs(initiation.data(), initiation.size(), clock->Now());
  }
  Packet real_transport;
  {
    std::lock_guard lock(mu);
    real_transport = captured.back();
  }
  std::string rx = UapiValue(b->Get(), "rx_bytes");
  std::mt19937 rng(7);
  Endpoint to = Ep("192.0.2.2:51821");
  auto from = [&](int i) {
    return Ep("198.51.100." + std::to_string(i % 250 + 1) + ":" + std::to_string(1000 + i));
  };
  int i = 0;
  for (size_t n = 0; n < 300; ++n, ++i) {  // random junk of every small size
    Packet p(n);
    for (auto& x : p) x = static_cast<uint8_t>(rng());
    net->Deliver(from(i), to, p);
  }
  for (uint32_t type = 1; type <= 4; ++type) {  // right types, wrong sizes
    for (size_t n : {4, 5, 31, 63, 65, 91, 93, 147, 149, 1000}) {
      Packet p(n, 0xab);
      StoreLe32(p.data(), type);
      net->Deliver(from(i++), to, p);
    }
  }
  Packet truncated(initiation.begin(), initiation.begin() + 100);
  net->Deliver(from(i++), to, truncated);
  Packet longer = initiation;
  longer.push_back(0);
  net->Deliver(from(i++), to, longer);
  Packet bad_mac = initiation;
  bad_mac[kInitiationSize - 20] ^= 1;
  net->Deliver(from(i++), to, bad_mac);
  Packet huge(kMaxSegmentSize, 0x5a);
  StoreLe32(huge.data(), kMessageTransport);
  net->Deliver(from(i++), to, huge);
  StoreLe32(huge.data() + 4, LoadLe32(real_transport.data() + 4));  // a real receiver index, junk inside
  net->Deliver(from(i++), to, huge);
  Packet wrong_tag = real_transport;
  StoreLe64(wrong_tag.data() + 8, 1'000'000);
  net->Deliver(from(i++), to, wrong_tag);
  Packet too_short = real_transport;
  too_short.resize(31);
  net->Deliver(from(i++), to, too_short);

  EXPECT_FALSE(b->tun->Written(300ms).has_value());
  EXPECT_EQ(UapiValue(b->Get(), "rx_bytes"), rx);
  EXPECT_EQ(UapiValue(b->Get(), "endpoint"), "192.0.2.1:51820");  // unauthenticated sources change nothing
  ExpectDelivered(*a, *b, AtoB(77, 1));
  ExpectDelivered(*b, *a, BtoA(77, 2));
  std::lock_guard lock(b->log_mu);
  EXPECT_TRUE(b->errors.empty()) << b->errors.front();
}

TEST_F(Devices, HandshakeFloodFromUnknownKeysNeitherStallsDataNorGrowsState) {
  Configure();
  Handshake();
  // Initiations from strangers that know b's public key, so MAC1 is valid.
  constexpr int kFlood = 3000;
  std::vector<Packet> flood;
  {
    Identity stranger;
    crypto::Key k, p;
    crypto::GenerateKeypair(k, p);
    stranger.Set(k);
    wireguard::Handshake hs;
    hs.remote_static = b->pub;
    hs.Precompute(stranger);
    CookieGenerator g;
    g.Init(b->pub);
    for (int i = 0; i < kFlood; ++i) {
      Packet m(kInitiationSize);
      ASSERT_TRUE(CreateInitiation(stranger, hs, MakeTai64n(clock->WallNow() + i), i, m.data()));
      g.AddMacs(m.data(), m.size(), clock->Now());
      flood.push_back(std::move(m));
    }
  }
  std::thread flooder([&] {
    Endpoint to = Ep("192.0.2.2:51821");
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < kFlood; ++i) {
        net->Deliver(Ep("198.18." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + ":999"), to,
                     flood[i]);
      }
    }
  });
  // The data path keeps going while the flood lasts.
  for (int i = 0; i < 100; ++i) ExpectDelivered(*a, *b, AtoB(500, static_cast<uint8_t>(i)));
  flooder.join();
  EXPECT_GT(Count(kMessageCookieReply, "192.0.2.2"), 0) << "never went under load";
  EXPECT_LE(b->dev->impl().indices.Size(), 3u);
  EXPECT_LE(b->dev->impl().handshake_queue.Size(), HandshakeQueue::kCapacity);
  ExpectDelivered(*b, *a, BtoA());
}

TEST_F(Devices, CloseWhileTrafficFlowsFromTwoThreads) {
  Configure();
  Handshake();
  std::atomic<bool> run{true};
  std::thread pump([&] {
    while (run) {
      a->tun->Inject(AtoB(1200, 1));
      b->tun->Inject(BtoA(1200, 2));
      std::this_thread::sleep_for(100us);
    }
  });
  std::this_thread::sleep_for(100ms);
  std::thread closer([&] { b->dev->Close(); });
  a->dev->Close();
  b->dev->Close();
  closer.join();
  run = false;
  pump.join();
  EXPECT_FALSE(a->dev->IpcSet("listen_port=1\n").has_value());
}

}  // namespace
}  // namespace quorval::wireguard::testing
