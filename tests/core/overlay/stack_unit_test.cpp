// SPDX-License-Identifier: GPL-3.0-or-later
// The packet stack over an in-memory pipe: counters, the last-error rule, UDP in
// both directions, Close, and lwIP's one-interface-per-process limit.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <cstring>
#include <string>
#include <thread>

#include "core/overlay/stack.h"
#include "tests/core/overlay/pipes.h"

namespace quorval::overlay {
namespace {

using namespace std::chrono_literals;
using testing::Addr6;
using testing::BuildUDP6;
using testing::MemPipe;
using testing::Packet;
using testing::ParseUDP6;

const IPv6Addr kOurs = Addr6("200::2");
const IPv6Addr kPeer = Addr6("200::1");

std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Diagnostics settle a moment after the packet that changes them.
bool eventually(const Stack& s, const std::string& want) {
  for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
    if (s.Diagnostics() == want) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

std::string readText(PacketSocket& sock, PacketSocket::Addr& from) {
  std::vector<uint8_t> buf(2048);
  auto n = sock.ReadFrom(buf, from);
  if (!n) return "error: " + n.error().text();
  return std::string(buf.begin(), buf.begin() + *n);
}

// A datagram written on the socket comes out of the pipe as IPv6/UDP from the overlay address.
void expectOutbound(MemPipe& pipe, uint16_t sport, uint16_t dport, const std::string& text) {
  auto out = pipe.TakeOutbound(5s);
  ASSERT_TRUE(out);
  auto udp = ParseUDP6(*out);
  ASSERT_TRUE(udp);
  EXPECT_EQ(udp->src, kOurs);
  EXPECT_EQ(udp->dst, kPeer);
  EXPECT_EQ(udp->sport, sport);
  EXPECT_EQ(udp->dport, dport);
  EXPECT_EQ(std::string(udp->payload.begin(), udp->payload.end()), text);
}

struct Fixture : ::testing::Test {
  void SetUp() override {
    pipe = std::make_shared<MemPipe>();
    auto s = Stack::New(pipe, kOurs);
    ASSERT_TRUE(s) << s.error().text();
    stack = std::move(*s);
  }
  std::shared_ptr<MemPipe> pipe;
  std::unique_ptr<Stack> stack;
};

using StackUnit = Fixture;

TEST_F(StackUnit, DiagnosticsBeforeAnyTraffic) {
  EXPECT_EQ(stack->Diagnostics(), "packets in=0 out=0; error=");
  std::this_thread::sleep_for(200ms);  // lwIP sends nothing of its own accord
  EXPECT_EQ(stack->Diagnostics(), "packets in=0 out=0; error=");
  EXPECT_FALSE(pipe->TakeOutbound(0ms));
}

TEST_F(StackUnit, UdpBothWaysThroughThePipe) {
  auto sock = stack->ListenUDP(0);
  ASSERT_TRUE(sock) << sock.error().text();
  auto local = (*sock)->LocalAddr();
  EXPECT_NE(local.port, 0);
  EXPECT_EQ(local.ip, kOurs);

  pipe->Inject(BuildUDP6(kPeer, 5000, kOurs, local.port, bytes("hello")));
  PacketSocket::Addr from;
  EXPECT_EQ(readText(**sock, from), "hello");
  EXPECT_EQ(from.ip, kPeer);
  EXPECT_EQ(from.port, 5000);
  EXPECT_FALSE(from.v4);

  ASSERT_TRUE((*sock)->WriteTo(bytes("world"), {kPeer, false, 5000}));
  expectOutbound(*pipe, local.port, 5000, "world");
  EXPECT_TRUE(eventually(*stack, "packets in=1 out=1; error="));
}

TEST_F(StackUnit, FixedPortAndIPv4DestinationRefused) {
  auto sock = stack->ListenUDP(51820);
  ASSERT_TRUE(sock);
  EXPECT_EQ((*sock)->LocalAddr().port, 51820);
  PacketSocket::Addr v4{Addr6("::ffff:10.0.0.1"), true, 53};
  auto st = (*sock)->WriteTo(bytes("x"), v4);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "write udp 10.0.0.1:53: no route to host");
  EXPECT_FALSE(pipe->TakeOutbound(100ms));
}

TEST_F(StackUnit, PacketOfUnknownVersionIsCountedNotDelivered) {
  auto sock = stack->ListenUDP(0);
  ASSERT_TRUE(sock);
  uint16_t port = (*sock)->LocalAddr().port;
  auto bad = BuildUDP6(kPeer, 5000, kOurs, port, bytes("bad"));
  bad[0] = 0x50;
  pipe->Inject(bad);
  pipe->Inject({});  // an empty read is not a packet
  pipe->Inject(BuildUDP6(kPeer, 5000, kOurs, port, bytes("good")));
  PacketSocket::Addr from;
  EXPECT_EQ(readText(**sock, from), "good");
  EXPECT_TRUE(eventually(*stack, "packets in=2 out=0; error="));
}

// Plain datagrams skip lwIP; every other shape still goes through it, as before:
// a hop-by-hop header is read past, a bad checksum dropped, and a port nobody holds
// answered with ICMPv6 port unreachable.
TEST_F(StackUnit, DatagramsOfOtherShapesStillGoThroughLwip) {
  auto sock = stack->ListenUDP(0);
  ASSERT_TRUE(sock);
  const uint16_t port = (*sock)->LocalAddr().port;

  Packet hop_by_hop = BuildUDP6(kPeer, 5000, kOurs, port, bytes("past an extension header"));
  const uint8_t option[8] = {17, 0, 1, 4, 0, 0, 0, 0};  // next: UDP; PadN over the rest
  hop_by_hop.insert(hop_by_hop.begin() + 40, option, option + 8);
  hop_by_hop[6] = 0;
  hop_by_hop[5] = static_cast<uint8_t>(hop_by_hop[5] + 8);
  pipe->Inject(hop_by_hop);
  PacketSocket::Addr from;
  EXPECT_EQ(readText(**sock, from), "past an extension header");

  Packet bad_sum = BuildUDP6(kPeer, 5000, kOurs, port, bytes("corrupted"));
  bad_sum.back() ^= 1;
  pipe->Inject(bad_sum);
  pipe->Inject(BuildUDP6(kPeer, 5000, kOurs, port, bytes("intact")));
  EXPECT_EQ(readText(**sock, from), "intact");

  pipe->Inject(BuildUDP6(kPeer, 5000, kOurs, static_cast<uint16_t>(port + 1), bytes("nobody here")));
  auto answer = pipe->TakeOutbound(5s);
  ASSERT_TRUE(answer);
  ASSERT_GE(answer->size(), 48u);
  EXPECT_EQ((*answer)[6], 58) << "ICMPv6";
  EXPECT_EQ((*answer)[40], 1) << "destination unreachable";
  EXPECT_EQ((*answer)[41], 4) << "port unreachable";
}

// Datagrams from several threads at once leave whole, and what does not leave is counted.
TEST_F(StackUnit, ConcurrentSendersWriteWholeDatagrams) {
  auto sock = stack->ListenUDP(0);
  ASSERT_TRUE(sock);
  const uint16_t port = (*sock)->LocalAddr().port;
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      const std::string text(100 + t, static_cast<char>('a' + t));
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE((*sock)->WriteTo(bytes(text), {kPeer, false, 9}));
    });
  }
  for (auto& s : senders) s.join();
  // Every datagram leaves whole, or is counted as dropped where the queue to the
  // pipe was full (senders racing past a nearly full queue).
  int got = 0;
  while (auto out = pipe->TakeOutbound(got == 0 ? 5s : 500ms)) {
    auto udp = ParseUDP6(*out);
    ASSERT_TRUE(udp);
    EXPECT_EQ(udp->sport, port);
    const int t = static_cast<int>(udp->payload.size()) - 100;
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(std::string(udp->payload.begin(), udp->payload.end()), std::string(100 + t, 'a' + t));
    ++got;
  }
  EXPECT_EQ(got + static_cast<int>(stack->drops().outbound), kThreads * kEach);
}

TEST_F(StackUnit, ReadFailureStopsInboundButOutboundGoesOn) {
  auto sock = stack->ListenUDP(0);
  ASSERT_TRUE(sock);
  uint16_t port = (*sock)->LocalAddr().port;
  pipe->Inject(BuildUDP6(kPeer, 5000, kOurs, port, bytes("one")));
  pipe->FailNextRead(Error("link went away"));
  EXPECT_TRUE(eventually(*stack, "packets in=1 out=0; error=read: link went away"));
  pipe->Inject(BuildUDP6(kPeer, 5000, kOurs, port, bytes("two")));  // nobody reads it now

  ASSERT_TRUE((*sock)->WriteTo(bytes("still"), {kPeer, false, 7000}));
  expectOutbound(*pipe, port, 7000, "still");
  EXPECT_TRUE(eventually(*stack, "packets in=1 out=1; error=read: link went away"));
}

// A datagram goes to the node on its sender's thread, so a short write is that
// sender's error; lwIP's own packets go through the pump, which stops at one.
TEST_F(StackUnit, ShortWritesFailTheDatagramAndEndThePump) {
  pipe->ShortWrites();
  auto sock = stack->ListenUDP(0);
  ASSERT_TRUE(sock);
  auto st = (*sock)->WriteTo(bytes("x"), {kPeer, false, 9});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "write udp [200::1]:9: short write");
  EXPECT_FALSE(stack->Dial(Context::WithTimeout(Context::Background(), 300ms), "tcp", "[200::1]:22"));
  EXPECT_TRUE(eventually(*stack, "packets in=0 out=0; error=write: short write"));
  // With the pump gone, senders still return.
  std::vector<uint8_t> d(1280, 7);
  for (int i = 0; i < 2 * 512 + 10; ++i) EXPECT_FALSE((*sock)->WriteTo(d, {kPeer, false, 9}));
  EXPECT_EQ(stack->Diagnostics(), "packets in=0 out=0; error=write: short write");
}

// What waits is taken in one call, in order, each datagram truncated to its buffer.
TEST_F(StackUnit, ABatchReadTakesEveryWaitingDatagram) {
  auto sock = stack->ListenUDP(0);
  ASSERT_TRUE(sock);
  const uint16_t port = (*sock)->LocalAddr().port;
  for (const char* text : {"one", "two", "three-long"}) {
    pipe->Inject(BuildUDP6(kPeer, 5000, kOurs, port, bytes(text)));
  }
  ASSERT_TRUE(eventually(*stack, "packets in=3 out=0; error="));
  std::vector<uint8_t> storage(4 * 8);
  std::vector<std::span<uint8_t>> bufs;
  for (int i = 0; i < 4; ++i) bufs.emplace_back(storage.data() + 8 * i, 8);
  std::vector<size_t> sizes(4);
  std::vector<PacketSocket::Addr> froms(4);
  auto n = (*sock)->ReadBatch(bufs, sizes, froms);
  ASSERT_TRUE(n) << n.error().text();
  ASSERT_EQ(*n, 3u);
  EXPECT_EQ(std::string(bufs[0].begin(), bufs[0].begin() + sizes[0]), "one");
  EXPECT_EQ(std::string(bufs[1].begin(), bufs[1].begin() + sizes[1]), "two");
  EXPECT_EQ(std::string(bufs[2].begin(), bufs[2].begin() + sizes[2]), "three-lo");
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(froms[i].ip, kPeer);
    EXPECT_EQ(froms[i].port, 5000);
  }
  stack->Close();
  auto closed = (*sock)->ReadBatch(bufs, sizes, froms);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Is(ErrorKind::kClosed));
}

TEST_F(StackUnit, CloseTwiceClosesOnceAndRecordsNothing) {
  auto sock = stack->ListenUDP(0);
  ASSERT_TRUE(sock);
  std::thread reader([&] {
    std::vector<uint8_t> buf(64);
    PacketSocket::Addr from;
    auto n = (*sock)->ReadFrom(buf, from);
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().Is(ErrorKind::kClosed));
  });
  std::this_thread::sleep_for(50ms);
  stack->Close();
  stack->Close();
  reader.join();
  EXPECT_EQ(pipe->closes(), 1);
  EXPECT_EQ(stack->Diagnostics(), "packets in=0 out=0; error=");
  EXPECT_TRUE((*sock)->WriteTo(bytes("x"), {kPeer, false, 9}).error().Is(ErrorKind::kClosed));
  EXPECT_FALSE(stack->ListenUDP(0));
  auto conn = stack->Dial(Context::Background(), "tcp", "[200::1]:22");
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().Is(ErrorKind::kClosed));
}

TEST_F(StackUnit, ConcurrentCloseFromManyThreads) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { stack->Close(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(pipe->closes(), 1);
}

TEST(StackLifecycle, SecondStackFailsCleanlyAndTheFirstKeepsWorking) {
  auto pipe1 = std::make_shared<MemPipe>();
  auto s1 = Stack::New(pipe1, kOurs);
  ASSERT_TRUE(s1);
  auto pipe2 = std::make_shared<MemPipe>();
  auto s2 = Stack::New(pipe2, Addr6("200::3"));
  ASSERT_FALSE(s2);
  EXPECT_EQ(s2.error().text(), "CreateNIC: duplicate nic id");
  EXPECT_EQ(pipe2->closes(), 1);
  EXPECT_EQ(pipe1->closes(), 0);

  auto sock = (*s1)->ListenUDP(0);
  ASSERT_TRUE(sock);
  ASSERT_TRUE((*sock)->WriteTo(bytes("first"), {kPeer, false, 1}));
  expectOutbound(*pipe1, (*sock)->LocalAddr().port, 1, "first");
  EXPECT_FALSE(pipe2->TakeOutbound(50ms));
}

TEST(StackLifecycle, UpDownUpWithinOneProcess) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto pipe = std::make_shared<MemPipe>();
    auto s = Stack::New(pipe, kOurs);
    ASSERT_TRUE(s) << s.error().text();
    auto sock = (*s)->ListenUDP(4000);  // the same port each time: the old socket is gone
    ASSERT_TRUE(sock) << sock.error().text();
    pipe->Inject(BuildUDP6(kPeer, 5000, kOurs, 4000, bytes("ping")));
    PacketSocket::Addr from;
    EXPECT_EQ(readText(**sock, from), "ping");
    ASSERT_TRUE((*sock)->WriteTo(bytes("pong"), from));
    expectOutbound(*pipe, 4000, 5000, "pong");
    (*s)->Close();
  }
}

TEST(StackLifecycle, UnusableAddressFailsWithAddProtocolAddress) {
  auto pipe = std::make_shared<MemPipe>();
  auto s = Stack::New(pipe, IPv6Addr{});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "AddProtocolAddress: invalid address");
  EXPECT_EQ(pipe->closes(), 1);
  // The slot was given back.
  auto again = Stack::New(std::make_shared<MemPipe>(), kOurs);
  EXPECT_TRUE(again);
}

struct DialCase {
  const char* address;
  const char* error;
};

class DialErrors : public Fixture, public ::testing::WithParamInterface<DialCase> {};

TEST_P(DialErrors, FailBeforeAnyPacket) {
  auto conn = stack->Dial(Context::Background(), "tcp", GetParam().address);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().text(), GetParam().error);
  EXPECT_FALSE(pipe->TakeOutbound(50ms));
}

INSTANTIATE_TEST_SUITE_P(
    Table, DialErrors,
    ::testing::Values(DialCase{"example.com:22", "only numeric overlay IP allowed"},
                      DialCase{"localhost:22", "only numeric overlay IP allowed"},
                      DialCase{"[fe80::1%eth0]:22", "only numeric overlay IP allowed"},
                      DialCase{"200::1:22", "address 200::1:22: too many colons in address"},
                      DialCase{"[200::1]", "address [200::1]: missing port in address"},
                      DialCase{"200::1", "address 200::1: too many colons in address"},
                      DialCase{"[200::1:22", "address [200::1:22: missing ']' in address"},
                      DialCase{"[200::1]:99999", "address 99999: invalid port"},
                      DialCase{"[200::1]:no-such-service-here", "lookup tcp/no-such-service-here: unknown port"},
                      DialCase{"10.1.2.3:22", "dial tcp 10.1.2.3:22: no route to host"}));

// One TCP segment out of the pipe, as far as a test needs it.
struct Segment {
  IPv6Addr dst{};
  uint16_t dport = 0;
  uint8_t flags = 0;
};
std::optional<Segment> parseTCP(const std::vector<uint8_t>& p) {
  if (p.size() < 60 || (p[0] >> 4) != 6 || p[6] != 6) return std::nullopt;
  Segment s;
  std::memcpy(s.dst.data(), &p[24], 16);
  s.dport = static_cast<uint16_t>((p[42] << 8) | p[43]);
  s.flags = p[53];
  return s;
}

TEST_F(StackUnit, DialSendsSynWhateverTheNetworkAndHonoursTheDeadline) {
  auto start = std::chrono::steady_clock::now();
  auto ctx = Context::WithTimeout(Context::Background(), 300ms);
  auto conn = stack->Dial(ctx, "udp", "[201:abcd::7]:22");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().Is(ErrorKind::kDeadlineExceeded)) << conn.error().text();
  EXPECT_EQ(conn.error().text(), "dial tcp [201:abcd::7]:22: context deadline exceeded");
  EXPECT_LT(took, 3s);
  auto syn = pipe->TakeOutbound(0ms);
  ASSERT_TRUE(syn);
  auto seg = parseTCP(*syn);
  ASSERT_TRUE(seg);
  EXPECT_EQ(seg->dst, Addr6("201:abcd::7"));
  EXPECT_EQ(seg->dport, 22);
  EXPECT_EQ(seg->flags & 0x02, 0x02);  // SYN
}

TEST_F(StackUnit, DialCancelledContextReturnsAtOnce) {
  auto ctx = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  auto conn = stack->Dial(ctx, "tcp", "[200::1]:22");
  canceller.join();
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().Is(ErrorKind::kCanceled));
}

TEST_F(StackUnit, CloseEndsAPendingDial) {
  std::optional<Result<std::unique_ptr<StreamConn>>> result;
  std::thread dialer([&] { result = stack->Dial(Context::Background(), "tcp", "[200::1]:22"); });
  ASSERT_TRUE(pipe->TakeOutbound(5s));  // the SYN is out; nobody answers it
  auto start = std::chrono::steady_clock::now();
  stack->Close();
  dialer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ASSERT_FALSE(*result);
  EXPECT_TRUE(result->error().Is(ErrorKind::kClosed)) << result->error().text();
}

}  // namespace
}  // namespace quorval::overlay
