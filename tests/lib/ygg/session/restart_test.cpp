// SPDX-License-Identifier: GPL-3.0-or-later
// A node that restarts with the same key: the remote still holds the old
// session, and takes an Init only when its seq (Unix seconds) is above the
// last one it took from that key; the peer still holds the node's old tree info.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/ygg/network/clock.h"
#include "lib/ygg/network/messages.h"
#include "lib/ygg/network/wire.h"
#include "tests/lib/ygg/testing/network_harness.h"
#include "tests/lib/ygg/testing/session_pair.h"
#include "tests/lib/ygg/testing/signed_chain.h"

namespace quorval::ygg::session {
namespace {

using namespace std::chrono_literals;
using network::NowNs;
using network::PublicOf;
using network::UnixSeconds;
using testing::Bytes;
using testing::PopWithin;

// Restarted within the second of its last Init, our node's first Init is dropped as
// the reference drops it; the next write, a second later, must get through (before,
// the buffered Init kept its first seq and every repeat was dropped until the
// server's old session timed out).
TEST(Restart, WithinTheSameSecondTheNextWriteGetsThrough) {
  InitCrypto();
  for (int attempt = 0;; ++attempt) {
    ASSERT_LT(attempt, 5) << "never managed to restart within one second";
    testing::SessionPair p;
    const uint64_t second = UnixSeconds();
    p.own->WriteTo(p.server_pub, Bytes("before the restart"));
    p.Pump();
    ASSERT_EQ(PopWithin(p.server_in, 1s), "before the restart");

    p.RestartOwn();
    p.server_sent = 0;
    p.own->WriteTo(p.server_pub, Bytes("lost with its Init"));
    p.Pump();
    if (UnixSeconds() != second) continue;  // a second boundary fell in between: try again
    EXPECT_EQ(p.server_sent, 0u) << "an Init with a seq already seen was taken";

    while (UnixSeconds() == second) std::this_thread::sleep_for(10ms);
    p.own->WriteTo(p.server_pub, Bytes("after the restart"));
    p.Pump();
    EXPECT_EQ(PopWithin(p.server_in, 1s), "after the restart");
    p.server.WriteTo(p.own_pub, Bytes("and back"));
    p.Pump();
    EXPECT_EQ(PopWithin(p.own_in, 1s), "and back");
    return;
  }
}

// Restarted within the second of its last Init, with no further write (a tunnel waits
// seconds before it asks again): the Init goes out once more with a later second, and
// the payload it held gets through.
TEST(Restart, TheLostInitIsSentAgainOnceWithALaterSecond) {
  InitCrypto();
  const PublicKey nobody = PublicOf(testing::RandomKey());
  for (int attempt = 0;; ++attempt) {
    ASSERT_LT(attempt, 5) << "never managed to restart within one second";
    testing::SessionPair p;
    const uint64_t second = UnixSeconds();
    p.own->WriteTo(p.server_pub, Bytes("before the restart"));
    p.Pump();
    ASSERT_EQ(PopWithin(p.server_in, 1s), "before the restart");

    p.RestartOwn();
    p.server_sent = 0;
    p.own->WriteTo(p.server_pub, Bytes("held by the lost Init"));
    p.own->WriteTo(nobody, Bytes("to a key that never answers"));
    p.Pump();
    if (UnixSeconds() != second) continue;  // a second boundary fell in between: try again
    ASSERT_EQ(p.server_sent, 0u) << "an Init with a seq already seen was taken";
    EXPECT_NE(p.own->ResendInits(NowNs()), 0) << "nothing waits to be sent again";
    EXPECT_TRUE(p.to_server.empty()) << "sent again within the same second";

    while (UnixSeconds() == second) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(p.own->ResendInits(NowNs() + kInitResendAfterNs), 0) << "a repeat still waits";
    ASSERT_EQ(p.to_server.size(), 1u);
    p.Pump();
    EXPECT_EQ(PopWithin(p.server_in, 1s), "held by the lost Init");
    p.server.WriteTo(p.own_pub, Bytes("and back"));
    p.Pump();
    EXPECT_EQ(PopWithin(p.own_in, 1s), "and back");

    // Once only, and only for Inits from the first second: a later one carries a
    // second the remote cannot have seen from us.
    p.own->WriteTo(PublicOf(testing::RandomKey()), Bytes("after the first second"));
    EXPECT_EQ(p.own->ResendInits(NowNs() + 10 * kInitResendAfterNs), 0);
    return;
  }
}

// The peer of a restarted node still holds the node's tree info from before, with
// a higher seq, and sends it back. The node must ask for a new signature above that
// seq at once: its old requests carry the seq it started with, and with no usable
// answer it would make itself the root for a round or two, with no route to anyone
// (the restarted tunnel's first packets went nowhere).
TEST(Restart, TheTreeAsksAboveTheSeqItsPeerRemembers) {
  using namespace network;  // NOLINT(google-build-using-namespace)
  InitCrypto();
  PrivateKey peer_key = testing::RandomKey(), own_key = testing::RandomKey();
  if (KeyLess(PublicOf(own_key), PublicOf(peer_key))) std::swap(own_key, peer_key);  // the peer is the root
  const PublicKey peer = PublicOf(peer_key), own = PublicOf(own_key);
  testing::Node node(own_key);
  testing::Links links;
  std::future<Status> result;
  auto stream = links.ConnectRaw(node, peer, result);

  // The peer answers every request and notes its seq.
  std::mutex mu, write_mu;
  const auto write = [&](std::span<const uint8_t> frame) {
    std::lock_guard lock(write_mu);
    return stream->Write(frame);
  };
  std::vector<uint64_t> req_seqs;
  std::thread peer_side([&] {
    std::vector<uint8_t> pending;
    while (result.wait_for(0s) != std::future_status::ready) {
      auto got = testing::ReadFor(*stream, 50ms);
      pending.insert(pending.end(), got.begin(), got.end());
      for (;;) {
        WireReader r(pending);
        uint64_t len = 0;
        if (!r.Uvarint(len) || len == 0 || r.rest().size() < len) break;
        const size_t header = r.offset();
        SigReq req;
        if (pending[header] == static_cast<uint8_t>(FrameType::kSigReq) &&
            DecodeSigReq(std::span(pending).subspan(header + 1, len - 1), req)) {
          SigRes res{req, 1, {}};
          res.psig = Sign(peer_key, TreeSigBytes(own, peer, req, res.port));
          std::vector<uint8_t> body;
          EncodeSigRes(body, res);
          (void)write(MakeFrame(FrameType::kSigRes, body));
          std::lock_guard lock(mu);
          req_seqs.push_back(req.seq);
        }
        pending.erase(pending.begin(), pending.begin() + header + len);
      }
    }
  });
  const auto seqs = [&] {
    std::lock_guard lock(mu);
    return req_seqs;
  };

  ASSERT_TRUE(write(testing::SignedChain({peer_key})));
  for (int i = 0; i < 200 && seqs().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(seqs().empty()) << "the node never asked its peer for a signature";

  // What the peer kept from the node's previous run.
  constexpr uint64_t kRemembered = 1000;
  Announce before;
  before.key = own;
  before.parent = peer;
  before.res.req = SigReq{kRemembered, 7};
  before.res.port = 1;
  const auto bytes = TreeSigBytes(own, peer, before.res.req, before.res.port);
  before.res.psig = Sign(peer_key, bytes);
  before.sig = Sign(own_key, bytes);
  std::vector<uint8_t> body;
  EncodeAnnounce(body, before);
  ASSERT_TRUE(write(MakeFrame(FrameType::kAnnounce, body)));

  std::optional<uint64_t> first_above;
  for (int i = 0; i < 500 && !first_above; ++i) {
    for (uint64_t seq : seqs()) {
      if (seq > kRemembered) {
        first_above = seq;
        break;
      }
    }
    if (!first_above) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(first_above) << "the node never asked above the remembered seq";
  EXPECT_EQ(*first_above, kRemembered + 1) << "the node re-rooted itself before asking";

  stream->Close();
  links.CloseAll();
  peer_side.join();
}

}  // namespace
}  // namespace quorval::ygg::session
