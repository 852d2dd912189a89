// SPDX-License-Identifier: GPL-3.0-or-later
// quic:// carriers on loopback, below the node: a dialled stream and an accepted one carry
// bytes exactly both ways; a silent address fails the dial in bounded time; junk datagrams,
// handshakes that stall and floods of connections from one source cost the listener nothing
// beyond its limits while a good link keeps working; an idle link lives on its keep-alives.
#include <gtest/gtest.h>
#include <sodium.h>

#include <future>

#include "tests/lib/ygg/link/quic_harness.h"

namespace quorval::ygg {
namespace {

using namespace std::chrono_literals;
using testing::CaptureInitial;
using testing::QuicTlsFromSeed;
using testing::UdpSocket;
using testing::WaitUntil;

Context Never() { return Context::Background(); }

Status WriteAll(LinkStream& s, std::span<const uint8_t> data) {
  while (!data.empty()) {
    const size_t n = std::min<size_t>(data.size(), 40000);  // about what one link frame is
    if (auto st = s.Write(data.first(n)); !st) return st;
    data = data.subspan(n);
  }
  return Ok();
}

// As the network's writer sends: many frames of mixed sizes in one call.
Status WritePartsAll(LinkStream& s, std::span<const uint8_t> data) {
  std::vector<std::span<const uint8_t>> parts;
  size_t size = 1;
  while (!data.empty()) {
    parts.clear();
    for (size_t batch = 0; batch < 128 * 1024 && !data.empty(); batch += parts.back().size()) {
      size = size % 1400 + 97;
      parts.push_back(data.first(std::min(size, data.size())));
      data = data.subspan(parts.back().size());
    }
    if (auto st = s.WriteParts(parts); !st) return st;
  }
  return Ok();
}

Result<std::vector<uint8_t>> ReadExactly(LinkStream& s, size_t n) {
  std::vector<uint8_t> out(n);
  size_t got = 0;
  while (got < n) {
    auto r = s.Read(std::span<uint8_t>(out).subspan(got));
    if (!r) return std::unexpected(r.error());
    got += *r;
  }
  return out;
}

class QuicCarrierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_tls_ = QuicTlsFromSeed(0x61);
    client_tls_ = QuicTlsFromSeed(0x62);
    ASSERT_TRUE(server_tls_ && client_tls_);
  }
  void Listen(QuicListenLimits limits = {}) {
    auto l = QuicListener::Listen("127.0.0.1", 0, server_tls_, limits);
    ASSERT_TRUE(l) << l.error().text();
    listener_ = std::move(*l);
  }
  // Dials the listener and accepts the other end.
  void Connect(std::unique_ptr<LinkStream>& dialled, std::unique_ptr<LinkStream>& accepted,
               const char* host = "127.0.0.1") {
    auto accepting = std::async(std::launch::async, [&] { return listener_->Accept(Never()); });
    auto d = DialQuic(host, listener_->port(), {}, client_tls_, 10s, Never());
    ASSERT_TRUE(d) << d.error().text();
    // The listener sees the stream once the dialler has sent on it, as the version handshake does.
    ASSERT_TRUE((*d)->Write(std::vector<uint8_t>{'m'}));
    auto a = accepting.get();
    ASSERT_TRUE(a) << a.error().text();
    auto first = ReadExactly(**a, 1);
    ASSERT_TRUE(first && (*first)[0] == 'm');
    dialled = std::move(*d);
    accepted = std::move(*a);
  }
  // One round trip each way on an established pair.
  static void ExpectEcho(LinkStream& a, LinkStream& b) {
    const std::vector<uint8_t> ping{1, 2, 3}, pong{4, 5};
    ASSERT_TRUE(a.Write(ping));
    auto got = ReadExactly(b, ping.size());
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, ping);
    ASSERT_TRUE(b.Write(pong));
    got = ReadExactly(a, pong.size());
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, pong);
  }

  std::shared_ptr<const QuicTls> server_tls_, client_tls_;
  std::unique_ptr<QuicListener> listener_;
};

TEST_F(QuicCarrierTest, BytesCrossExactlyBothWaysAndCloseEndsThePeer) {
  Listen();
  std::unique_ptr<LinkStream> d, a;
  ASSERT_NO_FATAL_FAILURE(Connect(d, a));

  // More than the flow-control windows and the send buffer, both ways at once.
  std::vector<uint8_t> up(12 << 20), down(9 << 20);
  randombytes_buf(up.data(), up.size());
  randombytes_buf(down.data(), down.size());
  auto sending_up = std::async(std::launch::async, [&] { return WritePartsAll(*d, up); });
  auto sending_down = std::async(std::launch::async, [&] { return WriteAll(*a, down); });
  auto got_down = std::async(std::launch::async, [&] { return ReadExactly(*d, down.size()); });
  auto got_up = ReadExactly(*a, up.size());
  ASSERT_TRUE(sending_up.get());
  ASSERT_TRUE(sending_down.get());
  ASSERT_TRUE(got_up) << got_up.error().text();
  auto gd = got_down.get();
  ASSERT_TRUE(gd) << gd.error().text();
  EXPECT_TRUE(*got_up == up);
  EXPECT_TRUE(*gd == down);

  // Closing one end ends the other's reads promptly, and the listener forgets the connection.
  d->Close();
  std::vector<uint8_t> buf(16);
  auto r = a->Read(buf);
  EXPECT_FALSE(r);
  EXPECT_TRUE(WaitUntil([&] { return listener_->connections() == 0; }, 5s));
}

TEST_F(QuicCarrierTest, DialToASilentAddressFailsInBoundedTimeAndCancels) {
  UdpSocket silent;  // receives and never answers
  auto start = std::chrono::steady_clock::now();
  auto d = DialQuic("127.0.0.1", silent.port(), {}, client_tls_, 2s, Never());
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().text().find("timed out"), std::string::npos) << d.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  Context cancel = Context::WithCancel(Context::Background());
  auto dialling = std::async(
      std::launch::async, [&] { return DialQuic("127.0.0.1", silent.port(), {}, client_tls_, 60s, cancel); });
  std::this_thread::sleep_for(300ms);
  cancel.Cancel();
  ASSERT_EQ(dialling.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(dialling.get());
}

TEST_F(QuicCarrierTest, JunkDatagramsLeaveTheListenerAndItsLinksAlone) {
  Listen();
  std::unique_ptr<LinkStream> d, a;
  ASSERT_NO_FATAL_FAILURE(Connect(d, a));
  const std::vector<uint8_t> real_initial = CaptureInitial(client_tls_);
  ASSERT_FALSE(real_initial.empty());

  UdpSocket junk("127.0.0.7");
  std::vector<uint8_t> buf(1500);
  for (int i = 0; i < 3000; ++i) {
    const size_t len = 1 + randombytes_uniform(static_cast<uint32_t>(buf.size()));
    randombytes_buf(buf.data(), len);
    switch (i % 4) {
      case 0:  // long header claiming version 1 (an Initial with garbage inside)
        buf[0] = 0xc0 | (buf[0] & 0x0f);
        if (len > 5) buf[1] = buf[2] = buf[3] = 0, buf[4] = 1;
        break;
      case 1:  // short header with a random connection id
        buf[0] = 0x40 | (buf[0] & 0x3f);
        break;
      case 2: {  // a real Initial with its protected part scrambled
        auto copy = real_initial;
        for (size_t k = 40; k < copy.size(); k += 7) copy[k] ^= 0x5a;
        junk.SendTo(listener_->port(), copy);
        continue;
      }
      default:
        break;  // anything at all
    }
    junk.SendTo(listener_->port(), std::span<const uint8_t>(buf.data(), len));
  }
  ExpectEcho(*d, *a);
  // Scrambled Initials may each open a half-made connection, up to the per-source limit only.
  EXPECT_LE(listener_->connections(), 1u + QuicListenLimits{}.max_handshakes_per_source);
}

TEST_F(QuicCarrierTest, StalledHandshakesAreCappedPerSourceAndExpire) {
  QuicListenLimits limits;
  limits.max_handshakes_per_source = 4;
  Listen(limits);
  // Initials of real dials that are never continued, each from its own socket on another address.
  std::vector<std::unique_ptr<UdpSocket>> stalled;
  for (int i = 0; i < 10; ++i) {
    auto initial = CaptureInitial(client_tls_);
    ASSERT_FALSE(initial.empty());
    stalled.push_back(std::make_unique<UdpSocket>("127.0.0.9"));
    stalled.back()->SendTo(listener_->port(), initial);
  }
  EXPECT_TRUE(WaitUntil([&] { return listener_->connections() == 4; }, 3s)) << listener_->connections();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(listener_->connections(), 4u);

  // A good peer from another address is not held up by them.
  std::unique_ptr<LinkStream> d, a;
  ASSERT_NO_FATAL_FAILURE(Connect(d, a));
  ExpectEcho(*d, *a);
  // The stalled ones go when their handshake times out; the good link stays.
  EXPECT_TRUE(WaitUntil([&] { return listener_->connections() == 1; }, QuicConn::kHandshakeTimeout + 5s))
      << listener_->connections();
  ExpectEcho(*d, *a);
}

// Keep-alives every 20 s hold a link with no traffic past the 60 s idle timeout.
TEST_F(QuicCarrierTest, IdleLinkLivesOnKeepAlives) {
  Listen();
  std::unique_ptr<LinkStream> d, a;
  ASSERT_NO_FATAL_FAILURE(Connect(d, a));
  std::this_thread::sleep_for(QuicConn::kIdleTimeout + 5s);
  EXPECT_EQ(listener_->connections(), 1u);
  ExpectEcho(*d, *a);
}

}  // namespace
}  // namespace quorval::ygg
