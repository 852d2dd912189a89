// SPDX-License-Identifier: GPL-3.0-or-later
// The encrypted layer's rules that the recorded link does not exercise:
// strict nonces (replays and reordering dropped), tampering and unknown key
// sequences answered with an Init, nonce state across a ratchet; and the flow
// queue's drop policy.
#include <gtest/gtest.h>
#include <sodium.h>

#include "lib/ygg/network/crypto.h"
#include "lib/ygg/network/wire.h"
#include "lib/ygg/session/handshake.h"
#include "lib/ygg/session/recv_queue.h"
#include "lib/ygg/session/session_state.h"
#include "lib/ygg/session/sessions.h"
#include "tests/lib/ygg/testing/test_util.h"

namespace quorval::ygg::session {
namespace {

// Two sessions after the usual Init / Ack / Ack exchange.
struct Pair {
  Pair() {
    InitCrypto();
    BoxKeyPair c = BoxKeyPair::Generate(), n = BoxKeyPair::Generate();
    HandshakeContent init{c.pub, n.pub, 0, 100};
    a = std::make_unique<SessionState>(PublicKey{1}, init, 0);
    a->HandleInit(init, 0);
    HandshakeContent ack = a->Content(101);
    b = std::make_unique<SessionState>(PublicKey{2}, ack, 0);
    b->Adopt(c, n);
    b->HandleInit(ack, 0);
    a->HandleAck(b->Content(102), 0);
  }
  std::unique_ptr<SessionState> a, b;
};

Packet Seal(SessionState& s, std::string_view text, int64_t now = 0) {
  return s.Encrypt({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, now);
}

SessionState::Recv Open(SessionState& s, const Packet& p, std::string* out = nullptr, int64_t now = 0) {
  Packet plain;
  auto r = s.Decrypt(p.span(), plain, now);
  if (out && r == SessionState::Recv::kDelivered) out->assign(plain.data(), plain.data() + plain.size());
  return r;
}

// The box must stay byte for byte NaCl's crypto_box with our nonce layout: the
// remote opens it with libsodium or Go's nacl/box. Lengths around Salsa20's first
// block, where the message is split between the key block and the rest, around the
// length from which the MAC is OpenSSL's, and around the longest message whose key
// stream is made in one piece.
TEST(Box, SameBytesAsNaClsBoxAndTamperingFails) {
  InitCrypto();
  BoxKeyPair a = BoxKeyPair::Generate(), b = BoxKeyPair::Generate();
  BoxShared ours;
  ASSERT_TRUE(BoxSharedKey(ours, b.pub, a.priv));
  uint8_t nacl_key[crypto_box_BEFORENMBYTES];
  ASSERT_EQ(crypto_box_beforenm(nacl_key, b.pub.data(), a.priv.data()), 0);
  for (size_t len : {0, 1, 31, 32, 33, 63, 64, 65, 223, 224, 225, 383, 384, 385, 1200, 1217, 1312, 2015, 2016,
                     2017, 4000}) {
    for (uint64_t counter : {uint64_t{0}, uint64_t{1}, (uint64_t{1} << 40) + 3}) {
      SCOPED_TRACE(::testing::Message() << len << " bytes, counter " << counter);
      std::vector<uint8_t> msg(len);
      for (size_t i = 0; i < len; ++i) msg[i] = static_cast<uint8_t>(i * 7 + counter);
      uint8_t nonce[crypto_box_NONCEBYTES] = {};
      for (int i = 0; i < 8; ++i) nonce[23 - i] = static_cast<uint8_t>(counter >> (8 * i));
      std::vector<uint8_t> want(kBoxOverhead + len);
      crypto_box_detached_afternm(want.data() + kBoxOverhead, want.data(), msg.data(), len, nonce, nacl_key);

      std::vector<uint8_t> got(kBoxOverhead + len);
      BoxSeal(got.data(), msg.data(), len, counter, ours);
      EXPECT_EQ(got, want);
      // In place, as the session seals.
      std::vector<uint8_t> inplace(kBoxOverhead + len);
      std::copy(msg.begin(), msg.end(), inplace.begin() + kBoxOverhead);
      BoxSeal(inplace.data(), inplace.data() + kBoxOverhead, len, counter, ours);
      EXPECT_EQ(inplace, want);

      BoxShared theirs;
      ASSERT_TRUE(BoxSharedKey(theirs, a.pub, b.priv));
      std::vector<uint8_t> opened(len);
      EXPECT_TRUE(BoxOpen(opened.data(), want.data(), want.size(), counter, theirs));
      EXPECT_EQ(opened, msg);
      EXPECT_FALSE(BoxOpen(opened.data(), want.data(), want.size(), counter + 1, theirs));
      for (size_t at : {size_t{0}, want.size() - 1}) {
        auto bad = want;
        bad[at] ^= 1;
        EXPECT_FALSE(BoxOpen(opened.data(), bad.data(), bad.size(), counter, theirs)) << "byte " << at;
      }
    }
  }
}

TEST(SessionState, DeliversAndRejectsReplays) {
  Pair p;
  Packet m1 = Seal(*p.b, "one"), m2 = Seal(*p.b, "two");
  std::string got;
  ASSERT_EQ(Open(*p.a, m1, &got), SessionState::Recv::kDelivered);
  EXPECT_EQ(got, "one");
  EXPECT_EQ(Open(*p.a, m1), SessionState::Recv::kDropped) << "replay";
  ASSERT_EQ(Open(*p.a, m2, &got), SessionState::Recv::kDelivered);
  EXPECT_EQ(got, "two");
  EXPECT_EQ(Open(*p.a, m2), SessionState::Recv::kDropped);
  // Both directions, many messages, across the first ratchet of each side.
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(Open(*p.b, Seal(*p.a, "x" + std::to_string(i)), &got), SessionState::Recv::kDelivered) << i;
    EXPECT_EQ(got, "x" + std::to_string(i));
    ASSERT_EQ(Open(*p.a, Seal(*p.b, "y")), SessionState::Recv::kDelivered) << i;
  }
}

TEST(SessionState, ReorderedMessagesAreDropped) {
  Pair p;
  ASSERT_EQ(Open(*p.a, Seal(*p.b, "first")), SessionState::Recv::kDelivered);
  ASSERT_EQ(Open(*p.b, Seal(*p.a, "ratchet b")), SessionState::Recv::kDelivered);
  ASSERT_EQ(Open(*p.a, Seal(*p.b, "settle")), SessionState::Recv::kDelivered);
  Packet early = Seal(*p.b, "early"), late = Seal(*p.b, "late");
  ASSERT_EQ(Open(*p.a, late), SessionState::Recv::kDelivered);
  EXPECT_EQ(Open(*p.a, early), SessionState::Recv::kDropped) << "no replay window: older nonces are gone";
}

TEST(SessionState, TamperingAndUnknownKeySequencesAskForAnInit) {
  Pair p;
  Packet m = Seal(*p.b, "payload");
  std::vector<uint8_t> bytes(m.span().begin(), m.span().end());
  bytes.back() ^= 1;
  Packet tampered = Packet::Copy(bytes);
  EXPECT_EQ(Open(*p.a, tampered), SessionState::Recv::kNeedInit);
  // The genuine one still opens: a failed attempt does not consume its nonce.
  EXPECT_EQ(Open(*p.a, m), SessionState::Recv::kDelivered);

  // A key sequence two steps ahead matches no key.
  std::vector<uint8_t> far = {kSessionTraffic, 9, 9, 1};
  far.resize(kSessionTrafficMin + 8, 0);
  EXPECT_EQ(Open(*p.a, Packet::Copy(far)), SessionState::Recv::kNeedInit);
  // Shorter than the minimum, or not a Traffic message: dropped silently.
  far.resize(kSessionTrafficMin - 1);
  EXPECT_EQ(Open(*p.a, Packet::Copy(far)), SessionState::Recv::kDropped);
}

TEST(SessionState, RatchetsAtMostOncePerMinute) {
  Pair p;
  auto seqs = [](const Packet& m) {
    WireReader r(m.span().subspan(1));
    uint64_t a = 0, b = 0, n = 0;
    r.Uvarint(a), r.Uvarint(b), r.Uvarint(n);
    return std::array<uint64_t, 3>{a, b, n};
  };
  int64_t now = 1'000'000'000;
  ASSERT_EQ(Open(*p.a, Seal(*p.b, "1"), nullptr, now), SessionState::Recv::kDelivered);  // a ratchets
  ASSERT_EQ(Open(*p.b, Seal(*p.a, "2"), nullptr, now), SessionState::Recv::kDelivered);  // b ratchets
  Packet m = Seal(*p.b, "3");
  const auto before = seqs(m);
  ASSERT_EQ(Open(*p.a, m, nullptr, now), SessionState::Recv::kDelivered);
  ASSERT_EQ(Open(*p.b, Seal(*p.a, "4"), nullptr, now), SessionState::Recv::kDelivered);
  EXPECT_EQ(seqs(Seal(*p.b, "5"))[0], before[0]) << "no second ratchet within a minute";
  now += 61'000'000'000;
  // After a minute the next message on the remote's next key moves both sides on.
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(Open(*p.a, Seal(*p.b, "x"), nullptr, now), SessionState::Recv::kDelivered) << i;
    ASSERT_EQ(Open(*p.b, Seal(*p.a, "y"), nullptr, now), SessionState::Recv::kDelivered) << i;
  }
  EXPECT_GT(seqs(Seal(*p.b, "z"))[0], before[0]);
}

TEST(Handshake, RoundTripAndSize) {
  InitCrypto();
  const PrivateKey sender = testing::RandomKey(), recipient = testing::RandomKey();
  HandshakeContent c{BoxKeyPair::Generate().pub, BoxKeyPair::Generate().pub, 7, 123456};
  Packet p = EncodeHandshake(kSessionAck, c, sender, PublicOf(recipient), 0);
  ASSERT_EQ(p.size(), kHandshakeSize);
  EXPECT_EQ(p.data()[0], kSessionAck);
  HandshakeContent back;
  ASSERT_TRUE(DecodeHandshake(p.span(), EdToBoxPriv(recipient), PublicOf(sender), back));
  EXPECT_EQ(back.current, c.current);
  EXPECT_EQ(back.next, c.next);
  EXPECT_EQ(back.key_seq, 7u);
  EXPECT_EQ(back.seq, 123456u);
  EXPECT_FALSE(DecodeHandshake(p.span().first(192), EdToBoxPriv(recipient), PublicOf(sender), back));
  EXPECT_FALSE(DecodeHandshake(p.span(), EdToBoxPriv(sender), PublicOf(sender), back)) << "wrong recipient";
  // Two encodings of the same content differ (fresh ephemeral key each time).
  Packet q = EncodeHandshake(kSessionAck, c, sender, PublicOf(recipient), 0);
  EXPECT_NE(testing::ToHex(p.span()), testing::ToHex(q.span()));
}

}  // namespace
}  // namespace quorval::ygg::session

namespace quorval::ygg::session {
namespace {

// Over its byte limit the receive queue drops (oldest of the largest flow first) and
// counts each drop; what stays is delivered in order.
TEST(RecvQueue, CountsWhatItDropsOverItsLimit) {
  RecvQueue q(3 * 100);
  const PublicKey from{7};
  for (int i = 0; i < 5; ++i) q.Push(from, Packet::Copy(std::vector<uint8_t>(100, static_cast<uint8_t>(i))));
  EXPECT_EQ(q.drops(), 2u);
  std::vector<uint8_t> buf(200);
  PublicKey who;
  for (uint8_t want : {2, 3, 4}) {
    auto n = q.Pop(buf, who);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 100u);
    EXPECT_EQ(buf[0], want);
  }
}

// A reader that keeps taking but has fallen behind makes the sender wait for room
// instead of losing payloads; a reader that never took anything (or stopped) does
// not, and the queue drops as before.
TEST(RecvQueue, WaitsForABusyReaderButNotForAnAbsentOne) {
  constexpr size_t kPayload = 100, kLimit = 10 * kPayload;
  const PublicKey from{9};
  auto payload = [](int i) { return Packet::Copy(std::vector<uint8_t>(kPayload, static_cast<uint8_t>(i))); };

  RecvQueue absent(kLimit);
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 30; ++i) {
    absent.WaitForRoom(kPayload);
    absent.Push(from, payload(i));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(RecvQueue::kRoomWaitNs / 1'000'000));
  EXPECT_EQ(absent.drops(), 20u);

  RecvQueue busy(kLimit);
  std::atomic<int> read{0};
  std::thread reader([&] {
    std::vector<uint8_t> buf(kPayload);
    PublicKey who;
    while (busy.Pop(buf, who)) {
      ++read;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // slower than the sender
    }
  });
  busy.Push(from, payload(0));
  while (read.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (int i = 1; i < 60; ++i) {
    busy.WaitForRoom(kPayload);
    busy.Push(from, payload(i));
  }
  for (int i = 0; i < 2000 && read.load() < 60; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  busy.Close();
  reader.join();
  EXPECT_EQ(busy.drops(), 0u);
  EXPECT_EQ(read.load(), 60);
}

// A payload that the taker takes goes on at once even while the receive queue is
// full and its (busy) reader behind: only payloads bound for that queue wait for it.
// The taker stands for WireGuard's datagrams, the queue's reader for the overlay stack.
TEST(Sessions, WhatTheTakerTakesDoesNotWaitForTheQueuesReader) {
  InitCrypto();
  constexpr size_t kPayload = 100;
  const PrivateKey a_key = testing::RandomKey(), b_key = testing::RandomKey();
  const PublicKey a_pub = network::PublicOf(a_key), b_pub = network::PublicOf(b_key);
  RecvQueue a_in(1 << 20), b_in(4 * kPayload);  // b's queue holds four payloads
  std::vector<Packet> to_a, to_b;
  int taken = 0;
  Sessions a(
      a_key, [&](const PublicKey&, Packet p, Origin) { to_b.push_back(std::move(p)); }, a_in);
  Sessions b(
      b_key, [&](const PublicKey&, Packet p, Origin) { to_a.push_back(std::move(p)); }, b_in, kMaxSessions,
      [&](const PublicKey&, Packet& payload) {
        if (payload.empty() || payload.data()[0] != 'W') return false;
        ++taken;
        Packet kept = std::move(payload);
        return true;
      });
  auto pump = [&] {
    while (!to_a.empty() || !to_b.empty()) {
      auto ab = std::move(to_b), ba = std::move(to_a);
      to_a.clear();
      to_b.clear();
      for (auto& p : ab) b.HandleData(a_pub, p.span());
      for (auto& p : ba) a.HandleData(b_pub, p.span());
    }
  };
  auto send = [&](char kind) {
    a.WriteTo(b_pub, std::vector<uint8_t>(kPayload, static_cast<uint8_t>(kind)));
    pump();
  };
  // The session, and a reader that has just taken something: it counts as busy.
  send('Q');
  std::vector<uint8_t> buf(kPayload);
  PublicKey who;
  ASSERT_TRUE(b_in.Pop(buf, who));
  // The queue full to its limit, then a burst for the taker.
  for (int i = 0; i < 4; ++i) send('Q');
  for (int i = 0; i < 50; ++i) send('W');
  EXPECT_EQ(taken, 50);
  EXPECT_EQ(b_in.waits(), 0u);
  EXPECT_EQ(b_in.drops(), 0u);
  for (int i = 0; i < 4; ++i) {
    auto n = b_in.Pop(buf, who);
    ASSERT_TRUE(n);
    EXPECT_EQ(buf[0], 'Q');
  }
}

}  // namespace
}  // namespace quorval::ygg::session
