// SPDX-License-Identifier: GPL-3.0-or-later
// The timer state machine driven with plain numbers: no clock, no sleeping.
#include "lib/wireguard/timers.h"

#include <gtest/gtest.h>

namespace quorval::wireguard {
namespace {

constexpr int64_t S = kSecond;
constexpr int64_t T0 = 1000 * S;

struct Fixture {
  int64_t jitter = 0;
  PeerTimers timers{nullptr, [this] { return jitter; }};
  Fixture() { timers.Start(); }
};

TEST(WireguardTimers, NothingRunsWhileStopped) {
  PeerTimers t(nullptr, [] { return int64_t{0}; });
  t.DataSent(T0);
  t.HandshakeInitiated(T0);
  t.DataReceived(T0);
  EXPECT_EQ(t.NextDeadline(), 0);
  t.Start();
  t.HandshakeInitiated(T0);
  EXPECT_NE(t.NextDeadline(), 0);
  t.Stop();
  EXPECT_EQ(t.NextDeadline(), 0);
  EXPECT_FALSE(t.Poll(T0 + 100 * S, 25).Any());
}

TEST(WireguardTimers, RetransmitsEveryRekeyTimeoutPlusJitterThenGivesUp) {
  Fixture f;
  f.jitter = 200 * kMillisecond;
  int64_t now = T0;
  f.timers.HandshakeInitiated(now);  // the first initiation
  int sent = 1;
  for (;;) {
    int64_t due = f.timers.Deadline(PeerTimers::kRetransmitHandshake);
    ASSERT_NE(due, 0);
    EXPECT_EQ(due, now + kRekeyTimeout + f.jitter);
    EXPECT_FALSE(f.timers.Poll(due - 1, 0).Any()) << "fired early";
    now = due;
    auto a = f.timers.Poll(now, 0);
    if (a.flush_staged) {
      EXPECT_FALSE(a.send_initiation_retry);
      break;
    }
    ASSERT_TRUE(a.send_initiation_retry);
    EXPECT_EQ(a.attempt, static_cast<uint32_t>(sent));
    ++sent;
    f.timers.HandshakeInitiated(now);  // the device sent it
  }
  // 1 + 19 retries: the count wireguard-go reports as "after 20 attempts".
  EXPECT_EQ(sent, static_cast<int>(kMaxTimerHandshakes) + 2);
  // The residue is wiped 3 x reject-after-time later.
  EXPECT_EQ(f.timers.Deadline(PeerTimers::kZeroKeyMaterial), now + 3 * kRejectAfterTime);
  EXPECT_TRUE(f.timers.Poll(now + 3 * kRejectAfterTime, 0).zero_keys);
}

TEST(WireguardTimers, CompletedHandshakeStopsRetransmitsAndResetsAttempts) {
  Fixture f;
  f.timers.HandshakeInitiated(T0);
  auto a = f.timers.Poll(T0 + kRekeyTimeout, 0);
  ASSERT_TRUE(a.send_initiation_retry);
  f.timers.HandshakeInitiated(T0 + kRekeyTimeout);
  f.timers.HandshakeComplete();
  EXPECT_EQ(f.timers.handshake_attempts.load(), 0u);
  EXPECT_FALSE(f.timers.Pending(PeerTimers::kRetransmitHandshake));
  EXPECT_FALSE(f.timers.Poll(T0 + 60 * S, 0).Any());
}

TEST(WireguardTimers, DataSentWithoutAnswerStartsNewHandshake) {
  Fixture f;
  f.jitter = 100 * kMillisecond;
  f.timers.DataSent(T0);
  f.timers.DataSent(T0 + 3 * S);  // does not push the deadline
  int64_t due = T0 + kKeepaliveTimeout + kRekeyTimeout + f.jitter;
  EXPECT_EQ(f.timers.Deadline(PeerTimers::kNewHandshake), due);
  auto a = f.timers.Poll(due, 0);
  EXPECT_TRUE(a.send_initiation_new);

  // An authenticated answer in time cancels it.
  f.timers.DataSent(due);
  f.timers.AnyAuthenticatedPacketReceived();
  EXPECT_FALSE(f.timers.Poll(due + 60 * S, 0).send_initiation_new);
}

TEST(WireguardTimers, DataReceivedWithoutReplySendsKeepaliveAndMaybeAnother) {
  Fixture f;
  f.timers.DataReceived(T0);
  EXPECT_EQ(f.timers.Deadline(PeerTimers::kSendKeepalive), T0 + kKeepaliveTimeout);
  // Sending anything authenticated cancels the keepalive.
  f.timers.AnyAuthenticatedPacketSent();
  EXPECT_FALSE(f.timers.Poll(T0 + kKeepaliveTimeout, 0).send_keepalive);

  f.timers.DataReceived(T0 + 20 * S);
  f.timers.DataReceived(T0 + 21 * S);  // more data while pending: one more keepalive later
  auto a = f.timers.Poll(T0 + 30 * S, 0);
  EXPECT_TRUE(a.send_keepalive);
  EXPECT_TRUE(a.rearm_keepalive);
  f.timers.AnyAuthenticatedPacketSent();  // the keepalive itself
  f.timers.RearmKeepalive(T0 + 30 * S);
  a = f.timers.Poll(T0 + 40 * S, 0);
  EXPECT_TRUE(a.send_keepalive);
  EXPECT_FALSE(a.rearm_keepalive);
}

TEST(WireguardTimers, PersistentKeepaliveFollowsTraffic) {
  Fixture f;
  f.timers.AnyAuthenticatedPacketTraversal(T0, 0);
  EXPECT_FALSE(f.timers.Pending(PeerTimers::kPersistentKeepalive));
  f.timers.AnyAuthenticatedPacketTraversal(T0, 25);
  EXPECT_EQ(f.timers.Deadline(PeerTimers::kPersistentKeepalive), T0 + 25 * S);
  f.timers.AnyAuthenticatedPacketTraversal(T0 + 10 * S, 25);  // traffic pushes it out
  EXPECT_FALSE(f.timers.Poll(T0 + 25 * S, 25).send_keepalive);
  EXPECT_TRUE(f.timers.Poll(T0 + 35 * S, 25).send_keepalive);
  // A shorter interval takes effect at once.
  f.timers.AnyAuthenticatedPacketTraversal(T0 + 40 * S, 25);
  f.timers.AnyAuthenticatedPacketTraversal(T0 + 41 * S, 5);
  EXPECT_EQ(f.timers.Deadline(PeerTimers::kPersistentKeepalive), T0 + 46 * S);
  // Switched off before it fires: no keepalive.
  EXPECT_FALSE(f.timers.Poll(T0 + 46 * S, 0).send_keepalive);
}

TEST(WireguardTimers, SessionDerivedArmsKeyZeroing) {
  Fixture f;
  f.timers.SessionDerived(T0);
  EXPECT_FALSE(f.timers.Poll(T0 + 3 * kRejectAfterTime - 1, 0).zero_keys);
  EXPECT_TRUE(f.timers.Poll(T0 + 3 * kRejectAfterTime, 0).zero_keys);
}

struct WakeCounter : TimerWake {
  int64_t planned = 0;
  int wakes = 0;
  int64_t PlannedWake() const override { return planned; }
  void Wake() override { ++wakes; }
};

TEST(WireguardTimers, EarlierDeadlineWakesTheRunnerOnlyWhenNeeded) {
  WakeCounter w;
  w.planned = T0 + 8 * S;
  PeerTimers t(&w, [] { return int64_t{0}; });
  t.Start();
  t.DataReceived(T0);  // due at T0 + 10 s: after the planned wake
  EXPECT_EQ(w.wakes, 0);
  t.HandshakeInitiated(T0);  // due at T0 + 5 s: earlier
  EXPECT_EQ(w.wakes, 1);
}

}  // namespace
}  // namespace quorval::wireguard
