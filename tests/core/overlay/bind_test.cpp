// SPDX-License-Identifier: GPL-3.0-or-later
// The WireGuard transport over the overlay, against a scripted socket and against
// the real stack on an in-memory pipe.
#include "core/overlay/bind.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include "core/overlay/stack.h"
#include "tests/core/overlay/pipes.h"

namespace quorval::overlay {
namespace {

using namespace std::chrono_literals;
using testing::Addr6;
using wireguard::Endpoint;

// A socket whose datagrams the test queues; records what is written.
class FakeSocket : public PacketSocket {
 public:
  explicit FakeSocket(uint16_t port) { local_.port = port; }
  Result<size_t> ReadFrom(std::span<uint8_t> buf, Addr& from) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !in_.empty(); });
    if (closed_) return Fail(Error::Closed());
    auto [data, addr, err] = in_.front();
    in_.pop_front();
    if (err) return Fail(*err);
    std::copy(data.begin(), data.end(), buf.begin());
    from = addr;
    return data.size();
  }
  Status WriteTo(std::span<const uint8_t> d, const Addr& to) override {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(Error::Closed());
    if (fail_writes_after_ == 0) return Fail("write failed");
    --fail_writes_after_;
    written_.push_back({std::vector<uint8_t>(d.begin(), d.end()), to});
    return Ok();
  }
  Addr LocalAddr() const override { return local_; }
  Status Close() override {
    std::lock_guard lock(mu_);
    closes_++;
    closed_ = true;
    cv_.notify_all();
    return Ok();
  }

  void Push(std::vector<uint8_t> data, Addr from, std::optional<Error> err = std::nullopt) {
    std::lock_guard lock(mu_);
    in_.push_back({std::move(data), from, std::move(err)});
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::tuple<std::vector<uint8_t>, Addr, std::optional<Error>>> in_;
  std::vector<std::pair<std::vector<uint8_t>, Addr>> written_;
  int fail_writes_after_ = -1;
  int closes_ = 0;
  bool closed_ = false;
  Addr local_;
};

// What the Bind owns: a handle on a FakeSocket that the test keeps, so the test can
// look at a socket after the Bind has closed and dropped it.
class Handle : public PacketSocket {
 public:
  explicit Handle(std::shared_ptr<FakeSocket> s) : s_(std::move(s)) {}
  Result<size_t> ReadFrom(std::span<uint8_t> buf, Addr& from) override { return s_->ReadFrom(buf, from); }
  Status WriteTo(std::span<const uint8_t> d, const Addr& to) override { return s_->WriteTo(d, to); }
  Addr LocalAddr() const override { return s_->LocalAddr(); }
  Status Close() override { return s_->Close(); }

 private:
  std::shared_ptr<FakeSocket> s_;
};

// Hands out FakeSockets and remembers them; port 0 becomes 40000 + n.
struct Opener {
  std::vector<std::shared_ptr<FakeSocket>> sockets;
  std::vector<FakeSocket*> made;
  std::optional<Error> fail;
  PacketOpener fn() {
    return [this](uint16_t port) -> Result<std::unique_ptr<PacketSocket>> {
      if (fail) return Fail(*fail);
      auto s = std::make_shared<FakeSocket>(port ? port : 40000 + made.size());
      sockets.push_back(s);
      made.push_back(s.get());
      return std::make_unique<Handle>(s);
    };
  }
};

struct Received {
  Result<size_t> count;
  size_t size;
  Endpoint ep;
};

Received receiveOne(wireguard::PacketReceiveFunc& fn) {
  Packet packets[1];
  Endpoint eps[1] = {Endpoint{Addr6("::"), 1}};
  auto r = fn(packets, eps);
  return {r, packets[0].size(), eps[0]};
}

PacketSocket::Addr addr(const char* ip, uint16_t port, bool v4 = false) { return {Addr6(ip), v4, port}; }

TEST(Bind, SourcesOutsideTheOverlayAreHandedUpEmpty) {
  Opener opener;
  Bind bind(opener.fn());
  auto opened = bind.Open(0);
  ASSERT_TRUE(opened);
  ASSERT_EQ(opened->packet_receivers.size(), 1u);
  auto& sock = *opener.made[0];
  struct {
    PacketSocket::Addr from;
    bool passed;
  } cases[] = {
      {addr("::ffff:10.0.0.1", 5000, true), false}, {addr("::ffff:2.0.0.1", 5000), false},
      {addr("2001:db8::1", 5000), false},           {addr("400::1", 5000), false},
      {addr("fe80::1", 5000), false},               {addr("200::1", 5001), true},
      {addr("3ff:1:2::3", 5002), true},
  };
  for (const auto& c : cases) {
    sock.Push({1, 2, 3, 4, 5}, c.from);
    auto r = receiveOne(opened->packet_receivers[0]);
    ASSERT_TRUE(r.count);
    EXPECT_EQ(*r.count, 1u);
    if (c.passed) {
      EXPECT_EQ(r.size, 5u);
      EXPECT_EQ(r.ep, (Endpoint{c.from.ip, c.from.port}));
    } else {
      EXPECT_EQ(r.size, 0u);
      EXPECT_EQ(r.ep, (Endpoint{Addr6("::"), 1})) << "endpoint left untouched";
    }
  }
}

TEST(Bind, SendNeedsAnOpenSocket) {
  Opener opener;
  Bind bind(opener.fn());
  std::vector<uint8_t> d{1, 2, 3};
  std::span<const uint8_t> bufs[1] = {d};
  Endpoint ep{Addr6("200::1"), 51820};
  auto before = bind.Send(bufs, ep);
  ASSERT_FALSE(before);
  EXPECT_TRUE(before.error().Is(ErrorKind::kClosed));

  ASSERT_TRUE(bind.Open(0));
  ASSERT_TRUE(bind.Send(bufs, ep));
  ASSERT_EQ(opener.made[0]->written_.size(), 1u);
  EXPECT_EQ(opener.made[0]->written_[0].second.ip, ep.ip);
  EXPECT_EQ(opener.made[0]->written_[0].second.port, 51820);

  ASSERT_TRUE(bind.Close());
  auto after = bind.Send(bufs, ep);
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(ErrorKind::kClosed));
  EXPECT_EQ(opener.made[0]->written_.size(), 1u);
}

TEST(Bind, SendStopsAtTheFirstFailedWrite) {
  Opener opener;
  Bind bind(opener.fn());
  ASSERT_TRUE(bind.Open(0));
  opener.made[0]->fail_writes_after_ = 1;
  std::vector<uint8_t> a{1}, b{2}, c{3};
  std::span<const uint8_t> bufs[3] = {a, b, c};
  auto st = bind.Send(bufs, Endpoint{Addr6("200::1"), 1});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "write failed");
  ASSERT_EQ(opener.made[0]->written_.size(), 1u);
  EXPECT_EQ(opener.made[0]->written_[0].first, a);
}

TEST(Bind, OpenTwiceAndOpenerErrors) {
  Opener opener;
  Bind bind(opener.fn());
  opener.fail = Error("opener broke");
  auto failed = bind.Open(0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "opener broke");
  opener.fail.reset();
  auto first = bind.Open(51820);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->port, 51820);
  auto second = bind.Open(0);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), wireguard::ErrBindAlreadyOpen().text());
  EXPECT_EQ(opener.made.size(), 1u);
}

TEST(Bind, CloseTwiceAndReopen) {
  Opener opener;
  Bind bind(opener.fn());
  auto first = bind.Open(0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->port, 40000);

  std::optional<Received> old_result;
  std::thread old_reader([&] { old_result = receiveOne(first->packet_receivers[0]); });
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(bind.Close());
  EXPECT_TRUE(bind.Close());
  EXPECT_EQ(opener.made[0]->closes_, 1);
  auto second = bind.Open(0);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->port, 40001);
  old_reader.join();
  ASSERT_FALSE(old_result->count);
  EXPECT_TRUE(old_result->count.error().Is(ErrorKind::kClosed));

  opener.made[1]->Push({9, 9}, addr("200::7", 7));
  auto r = receiveOne(second->packet_receivers[0]);
  ASSERT_TRUE(r.count);
  EXPECT_EQ(r.size, 2u);
  EXPECT_EQ(r.ep, (Endpoint{Addr6("200::7"), 7}));
}

TEST(Bind, ReadErrorOfTheCurrentSocketPassesUnchanged) {
  Opener opener;
  Bind bind(opener.fn());
  auto opened = bind.Open(0);
  ASSERT_TRUE(opened);
  opener.made[0]->Push({}, {}, Error("transient"));
  auto r = receiveOne(opened->packet_receivers[0]);
  ASSERT_FALSE(r.count);
  EXPECT_EQ(r.count.error().text(), "transient");
  EXPECT_FALSE(r.count.error().Is(ErrorKind::kClosed));
}

TEST(Bind, MarkAndBatch) {
  Opener opener;
  Bind bind(opener.fn());
  EXPECT_TRUE(bind.SetMark(51840));
  EXPECT_EQ(bind.BatchSize(), Bind::kBatch);
}

TEST(Bind, ParseEndpoint) {
  Opener opener;
  Bind bind(opener.fn());
  auto ok = bind.ParseEndpoint("[200:1234::5]:51820");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->ip, Addr6("200:1234::5"));
  EXPECT_EQ(ok->port, 51820);
  EXPECT_TRUE(bind.ParseEndpoint("[3ff::1]:1"));
  for (const char* bad : {"[200::1]:0", "[fe80::1%eth0]:51820", "[200::1%eth0]:51820", "10.0.0.1:51820",
                          "[2001:db8::1]:51820", "[::ffff:2.0.0.1]:51820", "200::1:51820", "[200::1]",
                          "[200::1]:65536", "host:51820", ""}) {
    auto r = bind.ParseEndpoint(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "WireGuard Endpoint должен быть внутри Yggdrasil") << bad;
  }
}

// The transport on the real stack: the port chosen for 0 is reported, and datagrams
// from inside and outside the overlay arrive as they should.
TEST(BindOnStack, OpensOnAChosenPortAndReceives) {
  auto pipe = std::make_shared<testing::MemPipe>();
  auto stack = Stack::New(pipe, Addr6("200::2"));
  ASSERT_TRUE(stack) << stack.error().text();
  Bind bind([&](uint16_t port) { return (*stack)->ListenUDP(port); });
  auto opened = bind.Open(0);
  ASSERT_TRUE(opened) << opened.error().text();
  ASSERT_NE(opened->port, 0);

  std::vector<uint8_t> payload(148, 0xab);
  pipe->Inject(testing::BuildUDP6(Addr6("2001:db8::1"), 51820, Addr6("200::2"), opened->port, payload));
  pipe->Inject(testing::BuildUDP6(Addr6("201::9"), 51820, Addr6("200::2"), opened->port, payload));
  auto outside = receiveOne(opened->packet_receivers[0]);
  ASSERT_TRUE(outside.count);
  EXPECT_EQ(outside.size, 0u);
  auto inside = receiveOne(opened->packet_receivers[0]);
  ASSERT_TRUE(inside.count);
  EXPECT_EQ(inside.size, payload.size());
  EXPECT_EQ(inside.ep, (Endpoint{Addr6("201::9"), 51820}));

  std::span<const uint8_t> bufs[1] = {payload};
  ASSERT_TRUE(bind.Send(bufs, inside.ep));
  auto out = pipe->TakeOutbound(5s);
  ASSERT_TRUE(out);
  auto udp = testing::ParseUDP6(*out);
  ASSERT_TRUE(udp);
  EXPECT_EQ(udp->dst, Addr6("201::9"));
  EXPECT_EQ(udp->sport, opened->port);
  EXPECT_EQ(udp->payload, payload);

  // Closing the stack under an open transport ends its receive routine quietly.
  std::optional<Received> last;
  std::thread reader([&] { last = receiveOne(opened->packet_receivers[0]); });
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(bind.Close());
  reader.join();
  ASSERT_FALSE(last->count);
  EXPECT_TRUE(last->count.error().Is(ErrorKind::kClosed));
  (*stack)->Close();
}

}  // namespace
}  // namespace quorval::overlay
