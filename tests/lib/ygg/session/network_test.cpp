// SPDX-License-Identifier: GPL-3.0-or-later
// Whole networks in one process, linked by socket pairs: the tree forms,
// lookups find keys, session payloads flow both ways and across a chain, and
// a misbehaving or stalled peer loses its link while the others carry on.
#include "lib/ygg/types/network.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include "lib/ygg/network/bloom.h"
#include "lib/ygg/network/blooms.h"
#include "lib/ygg/network/crypto.h"
#include "lib/ygg/network/messages.h"
#include "lib/ygg/session/network_layer.h"
#include "tests/lib/ygg/testing/network_harness.h"
#include "tests/lib/ygg/testing/test_util.h"

namespace quorval::ygg::session {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::Deliver;
using testing::Hex;
using testing::Links;
using testing::Node;
using testing::PingPong;
using testing::ReadFor;
using testing::Settle;
using testing::ToHex;

TEST(Network, TwoNodesFormATreeAndExchangePayloads) {
  Node a, b;
  Links links;
  links.Connect(a, b);
  ASSERT_TRUE(Deliver(a, b, "hello from a"));
  EXPECT_TRUE(a.Notified(b.pub)) << "the lookup reported the destination's key";
  ASSERT_TRUE(Deliver(b, a, "hello from b", 5s));
  ASSERT_TRUE(Settle(a, b));
  PingPong(a, b, 200, 1200);

  auto ta = a.net->TreeKeys(), tb = b.net->TreeKeys();
  EXPECT_EQ(ta.size(), 2u);
  EXPECT_EQ(tb.size(), 2u);
  auto peers = a.net->Peers();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].key, b.pub);
  EXPECT_EQ(peers[0].port, 1u);
  EXPECT_GT(peers[0].rx_bytes, 200u * 1200);
  EXPECT_GT(peers[0].tx_bytes, 200u * 1200);
}

TEST(Network, LargestPayloadsCrossIntact) {
  Node a, b;
  Links links;
  links.Connect(a, b);
  ASSERT_TRUE(Deliver(a, b, "x"));
  EXPECT_EQ(a.net->MTU(), 131070u - 77 - 79);
  std::vector<uint8_t> big(65535);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  ASSERT_TRUE(a.net->WriteTo(big, b.pub));
  auto got = b.Receive(5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->second, big);
  std::vector<uint8_t> too_big(a.net->MTU() + 1);
  EXPECT_FALSE(a.net->WriteTo(too_big, b.pub));
  EXPECT_FALSE(a.net->WriteTo(Bytes("me"), a.pub));
}

TEST(Network, ChainRoutesThroughTheMiddleNode) {
  Node a, b, c;
  Links links;
  links.Connect(a, b);
  links.Connect(b, c);
  ASSERT_TRUE(Deliver(a, c, "a to c"));
  ASSERT_TRUE(Deliver(c, a, "c to a", 5s));
  ASSERT_TRUE(Settle(a, c));
  PingPong(a, c, 50, 1000);
  // The middle node carried it: both of its links moved the payloads.
  for (const auto& p : b.net->Peers()) EXPECT_GT(p.rx_bytes, 50u * 1000) << ToHex(p.key);
}

TEST(Network, LookupByPartialKeyReportsTheFullKey) {
  Node a, b, c;
  Links links;
  links.Connect(a, b);
  links.Connect(b, c);
  // The lookup names only the bits of C's /64 subnet; the answer carries C's whole key.
  const PublicKey partial = testing::SubnetTransform(c.pub);
  ASSERT_NE(partial, c.pub);
  bool found = false;
  for (int i = 0; i < 30 && !found; ++i) {  // until the tree and filters are up
    a.net->SendLookup(partial);
    for (int j = 0; j < 10 && !(found = a.Notified(c.pub)); ++j) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(found);
  EXPECT_FALSE(a.Notified(b.pub)) << "only the owner of the subnet answers";
  EXPECT_FALSE(c.Notified(a.pub));
}

// The middle link drops; C comes back at the same place or elsewhere in the
// tree (new coordinates): the stale path yields a broken-path notice, a new
// lookup finds C, and the sessions carry on.
TEST(Network, TrafficResumesAfterTheRouteBreaksAndHeals) {
  for (bool elsewhere : {false, true}) {
    SCOPED_TRACE(elsewhere ? "C returns linked to A" : "C returns linked to B");
    Node a, b, c;
    Links links;
    links.Connect(a, b);
    const size_t bc = links.Connect(b, c);
    ASSERT_TRUE(Deliver(a, c, "before the cut"));
    ASSERT_TRUE(Deliver(c, a, "reply", 5s));
    links.CloseLink(bc);
    for (int i = 0; i < 100 && b.net->Peers().size() != 1; ++i) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(b.net->Peers().size(), 1u);
    EXPECT_TRUE(a.net->WriteTo(Bytes("into the void"), c.pub));
    std::this_thread::sleep_for(300ms);
    links.Connect(c, elsewhere ? a : b);
    ASSERT_TRUE(Deliver(a, c, "after the cut", 10s));
    ASSERT_TRUE(Deliver(c, a, "and back", 5s));
    // The tree may still settle for a tick or two (a packet can be lost meanwhile); then it flows.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(Deliver(a, c, "again " + std::to_string(i), 5s));
  }
}

// Each side's first handshake message may go out while the Bloom filters still
// lag the tree; the lookup for it is retried, so a fresh network delivers
// within seconds (not after the one-minute session timeout).
TEST(Network, FreshChainsDeliverPromptly) {
  for (int i = 0; i < 4; ++i) {
    Node a, b, c;
    Links links;
    links.Connect(a, b);
    links.Connect(b, c);
    ASSERT_TRUE(Deliver(a, c, "first", 10s)) << "chain " << i;
  }
}

TEST(Network, SecondLinkToTheSameKeySharesItsPortAndTakesOver) {
  Node a, b;
  Links links;
  const size_t first = links.Connect(a, b);
  links.Connect(a, b);
  ASSERT_TRUE(Deliver(a, b, "two links"));
  auto peers = a.net->Peers();
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].port, peers[1].port);
  links.CloseLink(first);
  // Both ends must have let go of the closed link: a reply routed onto it is lost, like any datagram.
  auto one_link_each = [&] { return a.net->Peers().size() == 1 && b.net->Peers().size() == 1; };
  for (int i = 0; i < 250 && !one_link_each(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(one_link_each());
  PingPong(a, b, 20, 500);
}

std::vector<uint8_t> FrameBytes(FrameType type, const std::vector<uint8_t>& body) {
  return MakeFrame(type, body);
}

TEST(Network, MisbehavingPeersLoseTheirLinkWhileOthersCarryOn) {
  InitCrypto();
  Node a, b;
  Links links;
  links.Connect(a, b);
  ASSERT_TRUE(Deliver(a, b, "before"));

  const PrivateKey bad_key = testing::RandomKey();
  const PublicKey bad = PublicOf(bad_key);
  std::vector<uint8_t> bad_sigres;
  EncodeSigRes(bad_sigres, SigRes{SigReq{1, 2}, 3, Signature{}});
  Announce forged;
  forged.key = forged.parent = bad;
  forged.res.req = SigReq{1, 1};
  forged.sig = forged.res.psig = Sign(bad_key, Hex("00"));  // signs the wrong bytes
  std::vector<uint8_t> forged_body;
  EncodeAnnounce(forged_body, forged);

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* error;
  } cases[] = {
      {"empty frame", Hex("00"), "empty message"},
      {"oversized frame", Hex("ffff07"), "oversized message"},
      {"length overflow", Hex("ffffffffffffffffffff"), "overflows"},
      {"unknown type", Hex("010a"), "unrecognized message"},
      {"short SigReq", Hex("020201"), "malformed SigReq"},
      {"SigReq with trailing bytes", Hex("0402010100"), "malformed SigReq"},
      {"bad SigRes signature", FrameBytes(FrameType::kSigRes, bad_sigres), "bad SigRes signature"},
      {"forged Announce", FrameBytes(FrameType::kAnnounce, forged_body), "bad Announce signature"},
      {"truncated Bloom", Hex("0505ffffffff"), "malformed Bloom"},
      {"short Traffic", Hex("0309000001"), "malformed Traffic"},
      {"bad PathNotify", Hex("0307000000"), "malformed PathNotify"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::future<Status> result;
    auto raw = links.ConnectRaw(a, bad, result);
    ASSERT_TRUE(raw->Write(c.bytes));
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    Status st = result.get();
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find(c.error), std::string::npos) << st.error().text();
    // Our side closed the stream: the raw peer reads to its end.
    ReadFor(*raw, 500ms);
    std::vector<uint8_t> rest(16);
    EXPECT_FALSE(raw->Read(rest));
  }
  ASSERT_EQ(a.net->Peers().size(), 1u);
  PingPong(a, b, 20, 800);
}

TEST(Network, LivenessKeepalivesAndTimeout) {
  Node a;
  Links links;
  const PublicKey claimed = PublicOf(testing::RandomKey());

  // A silent peer: our SigReq asks for an answer, none comes, the link ends after 3 s.
  {
    std::future<Status> result;
    auto raw = links.ConnectRaw(a, claimed, result);
    const auto start = std::chrono::steady_clock::now();
    auto first = ReadFor(*raw, 200ms);
    ASSERT_GE(first.size(), 2u);
    EXPECT_EQ(first[1], static_cast<uint8_t>(FrameType::kSigReq)) << "a new link starts with a SigReq";
    ASSERT_EQ(result.wait_for(6s), std::future_status::ready);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 2900ms);
    Status st = result.get();
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find("timed out"), std::string::npos) << st.error().text();
  }

  // A peer that keeps answering stays; a frame that needs no reply gets a KeepAlive about a second later.
  {
    std::future<Status> result;
    auto raw = links.ConnectRaw(a, claimed, result);
    const std::vector<uint8_t> keepalive = Hex("0101");
    for (int i = 0; i < 8; ++i) {  // 4 s, longer than the timeout
      ASSERT_TRUE(raw->Write(keepalive));
      ReadFor(*raw, 500ms);
    }
    ASSERT_EQ(result.wait_for(0s), std::future_status::timeout) << "link alive while the peer answers";
    ASSERT_TRUE(raw->Write(BloomFrame(Bloom{}).span()));
    auto got = ReadFor(*raw, 2500ms);
    EXPECT_EQ(ToHex(got), "0101");
    raw->Close();
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  }
}

TEST(Network, CloseEndsLinksAndWakesReaders) {
  auto a = std::make_unique<Node>();
  Node b;
  Links links;
  links.Connect(*a, b);
  ASSERT_TRUE(Deliver(*a, b, "up"));
  std::future<Status> raw_result;
  auto raw = links.ConnectRaw(*a, PublicOf(testing::RandomKey()), raw_result);
  a->net->Close();
  a->net->Close();  // idempotent
  ASSERT_EQ(raw_result.wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(raw_result.get().error().Is(ErrorKind::kClosed));
  PublicKey from;
  std::vector<uint8_t> buf(10);
  EXPECT_TRUE(a->net->ReadFrom(buf, from).error().Is(ErrorKind::kClosed));
  EXPECT_FALSE(a->net->WriteTo(Bytes("late"), b.pub));
  auto [s1, s2] = testing::SocketPair();
  EXPECT_FALSE(a->net->HandleConn(b.pub, *s1, 0));
  // b notices the link is gone.
  for (int i = 0; i < 100 && !b.net->Peers().empty(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(b.net->Peers().empty());
  links.CloseAll();
  a.reset();
}

}  // namespace
}  // namespace quorval::ygg::session
