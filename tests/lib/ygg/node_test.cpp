// SPDX-License-Identifier: GPL-3.0-or-later
// The node above a one-hop fake network: real TCP and TLS links on loopback,
// the version handshake and its checks, redialling, and the packet pipe.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <nlohmann/json.hpp>
#include <thread>

#include "lib/ygg/link/conn.h"
#include "lib/ygg/proto.h"
#include "tests/lib/ygg/node_harness.h"

namespace quorval::ygg {
namespace {

using namespace std::chrono_literals;
using testing::ConfigFromSeed;
using testing::FindPeer;
using testing::Ipv6Packet;
using testing::MakeFakeNode;
using testing::PeerUp;
using testing::PipeReader;
using testing::WaitUntil;

// Port 0 in the URI lets the kernel pick a free port, so a test reads the real one back from
// ListenPorts() before it builds the dialler's URI.
CoreOptions Listening(const std::string& uri) {
  CoreOptions o;
  o.listen = {uri};
  return o;
}

// The list order is kept in o.peers, and the tests with several peers rely on it: FindPeer(node,
// false, i) is used there as the i-th URI given here.
CoreOptions Dialling(std::vector<std::string> uris) {
  CoreOptions o;
  for (auto& u : uris) o.peers.push_back(PeerOption{std::move(u), ""});
  return o;
}

std::string Url(const std::string& scheme, uint16_t port, const std::string& query = "") {
  return scheme + "://127.0.0.1:" + std::to_string(port) + (query.empty() ? "" : "?" + query);
}

// The parameter is the URI scheme, so one test body covers each carrier; expectations that differ
// between carriers have to branch on GetParam().
class YggLinkTest : public ::testing::TestWithParam<std::string> {};

TEST_P(YggLinkTest, LinkComesUpAndCarriesPacketsBothWays) {
  const std::string scheme = GetParam();
  auto b = MakeFakeNode(ConfigFromSeed(0x22), Listening(scheme + "://127.0.0.1:0"));
  ASSERT_TRUE(b) << b.error().text();
  const uint16_t port = b->node->ListenPorts().at(0);
  // Both options travel in one query: the pin has to match B's real key for the link to come up,
  // and the priority has to show up at both ends.
  const std::string pin = "key=" + HexEncode(b->node->public_key()) + "&priority=3";
  auto a = MakeFakeNode(ConfigFromSeed(0x11), Dialling({Url(scheme, port, pin)}));
  ASSERT_TRUE(a) << a.error().text();

  // The two ends finish the handshake at different moments, so both are waited for; checking B as
  // soon as A is up could find no inbound peer yet.
  ASSERT_TRUE(WaitUntil([&] { return PeerUp(*a->node, false) && PeerUp(*b->node, true); }, 10s));
  auto out = FindPeer(*a->node, false);
  EXPECT_EQ(out->key, b->node->public_key());
  EXPECT_EQ(out->uri, Url(scheme, port));  // no query, so no password, in the status
  EXPECT_EQ(out->priority, 3);
  auto in = FindPeer(*b->node, true);
  EXPECT_EQ(in->key, a->node->public_key());
  // B's listening URI names no priority, so the 3 seen here was carried over from A's URI.
  EXPECT_EQ(in->priority, 3);  // the larger of both ends' values

  PipeReader ra(a->node->Pipe()), rb(b->node->Pipe());
  // Pipes start at an MTU of 1280. Without raising it on both ends, the 60000-size packet below
  // would be answered with Packet Too Big instead of being delivered.
  a->node->Pipe()->SetMTU(65535);
  b->node->Pipe()->SetMTU(65535);
  // First packet: unknown destination, held while the lookup runs, then delivered.
  auto ping = Ipv6Packet(a->node->address(), b->node->address(), 1200, 0x01);
  ASSERT_EQ(a->node->Pipe()->Write(ping), ping.size());
  EXPECT_EQ(rb.Next(), ping);
  EXPECT_GE(a->net->lookups(), 1u);
  // The answer needs no lookup: B learnt A's key from the packet.
  auto pong = Ipv6Packet(b->node->address(), a->node->address(), 1200, 0x02);
  ASSERT_EQ(b->node->Pipe()->Write(pong), pong.size());
  EXPECT_EQ(ra.Next(), pong);
  EXPECT_EQ(b->net->lookups(), 0u);
  // Large packets go whole, and to the /64 as well.
  Address a_subnet_host{};
  // The /64 prefix fills the leading bytes of a zeroed address and the last byte picks a host. The
  // result is not A's own address, but it still has to lead to A's key.
  const auto a_subnet = SubnetForKey(a->node->public_key());
  std::copy(a_subnet.begin(), a_subnet.end(), a_subnet_host.begin());
  a_subnet_host[15] = 0x42;
  auto big = Ipv6Packet(b->node->address(), a_subnet_host, 60000, 0x03);
  ASSERT_TRUE(b->node->Pipe()->Write(big));
  EXPECT_EQ(ra.Next(), big);
}

TEST_P(YggLinkTest, WrongPinnedKeyIsRefused) {
  const std::string scheme = GetParam();
  auto b = MakeFakeNode(ConfigFromSeed(0x22), Listening(scheme + "://127.0.0.1:0"));
  ASSERT_TRUE(b);
  const uint16_t port = b->node->ListenPorts().at(0);
  // Sixty-four hex digits decode to a well-formed 32-byte key, so the option is accepted at
  // creation and the mismatch only shows in the handshake. A malformed pin would instead be
  // skipped up front, as "key=zz" is in the create test.
  auto a = MakeFakeNode(ConfigFromSeed(0x11), Dialling({Url(scheme, port, "key=" + std::string(64, 'e'))}));
  ASSERT_TRUE(a);
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto p = FindPeer(*a->node, false);
        return p && p->last_error.find("pinned") != std::string::npos;
      },
      10s));
  // connects counts links that completed the handshake, not dial attempts, so a refused peer stays
  // at 0 however often it is retried. The fake network must not have been handed a link either.
  EXPECT_EQ(FindPeer(*a->node, false)->connects, 0u);
  EXPECT_EQ(a->net->links(), 0u);
  // Checking once more after a pause catches a link that comes up late, after the error has
  // already been recorded.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(PeerUp(*a->node, false));
}

TEST_P(YggLinkTest, PasswordsMustMatch) {
  const std::string scheme = GetParam();
  auto b = MakeFakeNode(ConfigFromSeed(0x22), Listening(scheme + "://127.0.0.1:0?password=s3cret"));
  ASSERT_TRUE(b);
  const uint16_t port = b->node->ListenPorts().at(0);
  auto good = MakeFakeNode(ConfigFromSeed(0x11), Dialling({Url(scheme, port, "password=s3cret")}));
  // The wrong password differs from the right one just in the case of its last letter, so a
  // comparison that ignored case would let it in.
  auto bad = MakeFakeNode(ConfigFromSeed(0x33), Dialling({Url(scheme, port, "password=s3creT")}));
  auto none = MakeFakeNode(ConfigFromSeed(0x44), Dialling({Url(scheme, port)}));
  ASSERT_TRUE(good && bad && none);
  EXPECT_TRUE(WaitUntil([&] { return PeerUp(*good->node, false); }, 10s));
  // The refused dialler learns why on its first attempt: the listener does not close
  // before the dialler has read its half of the handshake (over QUIC an early close
  // threw that away, and the dialler saw only "connection closed by the peer").
  for (auto* n : {&bad, &none}) {
    // Each distinct error seen while polling is kept, not just the last. If the first attempt had
    // shown another reason and a redial the right one, the wait would succeed but the loop below
    // would still fail on the earlier text.
    std::set<std::string> seen;
    EXPECT_TRUE(WaitUntil(
        [&] {
          auto p = FindPeer(*(*n)->node, false);
          if (p && !p->last_error.empty()) seen.insert(p->last_error);
          return p && p->last_error.find("password does not match") != std::string::npos;
        },
        10s));
    for (const auto& e : seen) EXPECT_NE(e.find("password does not match"), std::string::npos) << e;
    EXPECT_EQ(FindPeer(*(*n)->node, false)->connects, 0u);
  }
}

// A caller that makes the links' sockets (the privileged run marks them) gets every dial of
// every carrier; the descriptor it hands over may be blocking, and its failure is the peer's error.
TEST_P(YggLinkTest, LinksDialThroughTheCallersSocketOpener) {
  const std::string scheme = GetParam();
  auto b = MakeFakeNode(ConfigFromSeed(0x22), Listening(scheme + "://127.0.0.1:0"));
  ASSERT_TRUE(b);
  const uint16_t port = b->node->ListenPorts().at(0);

  struct Call {
    int domain, type, protocol;
  };
  // The opener may run on one of the node's own threads, so the log is locked. It captures mu and
  // calls by reference, which is why both are declared before the node: locals are destroyed in
  // reverse order, so the node goes first.
  std::mutex mu;
  std::vector<Call> calls;
  CoreOptions opened;
  // The inner braces fill the peer's link options: an empty string, then the opener. The
  // descriptor is made with exactly the type asked for, and since that carries no SOCK_NONBLOCK
  // flag, the node receives a blocking socket.
  opened.peers.push_back(PeerOption{Url(scheme, port), {"", [&](int domain, int type, int protocol) -> Result<int> {
                                                         std::lock_guard lock(mu);
                                                         calls.push_back({domain, type, protocol});
                                                         int fd = socket(domain, type, protocol);
                                                         if (fd < 0) return Fail(Error::FromErrno(errno, "socket"));
                                                         return fd;
                                                       }}});
  auto a = MakeFakeNode(ConfigFromSeed(0x11), opened);
  ASSERT_TRUE(a);
  ASSERT_TRUE(WaitUntil([&] { return PeerUp(*a->node, false) && PeerUp(*b->node, true); }, 10s));
  {
    std::lock_guard lock(mu);
    // One successful link takes one socket. A second call would mean that the first dial failed
    // and was repeated, or that a socket was made and not used.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].domain, AF_INET);
    // TLS runs over TCP and so asks for the same socket as plain tcp; QUIC runs over UDP and needs
    // a datagram socket.
    EXPECT_EQ(calls[0].type, scheme == "quic" ? SOCK_DGRAM : SOCK_STREAM);
    EXPECT_EQ(calls[0].protocol, scheme == "quic" ? IPPROTO_UDP : IPPROTO_TCP);
  }

  // This opener refuses each request. Its text must reach last_error, which shows that the node
  // passes the caller's error on and does not fall back to a socket of its own.
  CoreOptions refused;
  refused.peers.push_back(PeerOption{Url(scheme, port), {"", [](int, int, int) -> Result<int> {
                                                           return Fail("no socket for you");
                                                         }}});
  auto c = MakeFakeNode(ConfigFromSeed(0x33), refused);
  ASSERT_TRUE(c);
  EXPECT_TRUE(WaitUntil(
      [&] {
        auto p = FindPeer(*c->node, false);
        return p && p->last_error.find("no socket for you") != std::string::npos;
      },
      10s));
  EXPECT_EQ(FindPeer(*c->node, false)->connects, 0u);
}

INSTANTIATE_TEST_SUITE_P(Carriers, YggLinkTest, ::testing::Values("tcp", "tls", "quic"));

// A raw TCP server that answers every connection with a fixed reply (or nothing) and keeps it open.
class RawServer {
 public:
  // The socket is bound and listening before the thread starts, so port() is valid and a client
  // can connect as soon as the constructor returns, even if accept has not been called yet.
  explicit RawServer(std::vector<uint8_t> reply) : reply_(std::move(reply)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    listen(fd_, 8);
    // sin_port was left at zero, so the kernel chose the port in bind. It can be read back only
    // after that call, and it comes in network byte order.
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        // An empty reply makes a peer that accepts and then stays silent. The write's result is
        // dropped on purpose, since a client that has already gone makes no difference to the
        // server.
        if (!reply_.empty()) (void)!write(c, reply_.data(), reply_.size());
        // Keeping the descriptor open is what makes the client stall: closing it would end the
        // client's read at once, and the handshake deadline would never be reached.
        conns_.push_back(c);
      }
    });
  }
  // Shutting the listening socket down makes the blocked accept fail, which ends the thread's
  // loop. The join has to come before the last loop, because the thread appends to conns_ until it
  // exits.
  ~RawServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
    for (int c : conns_) close(c);
  }
  uint16_t port() const { return port_; }
  size_t accepted() const { return conns_.size(); }

 private:
  std::vector<uint8_t> reply_;
  int fd_;
  uint16_t port_;
  std::thread thread_;
  std::vector<int> conns_;
};

// The peers are told apart by dial order: 0 sends junk, 1 sends a truncated handshake, 2 sends
// nothing and 3 is a real node. The raw servers are declared before the dialling node, so they
// outlive it.
TEST(YggNodeLinkTest, GarbageAndStallingPeersLoseTheirLinkWhileOthersCarryOn) {
  // These bytes do not begin with "meta", the handshake's opening, so the dialler can reject them
  // at once without waiting for its deadline.
  std::vector<uint8_t> garbage(200, 0x41);
  RawServer junk(garbage);
  std::vector<uint8_t> huge_len = {'m', 'e', 't', 'a', 0xff, 0xff, 1, 2, 3};  // promises 65535 bytes, sends 3
  RawServer truncated(huge_len);
  RawServer silent({});
  auto b = MakeFakeNode(ConfigFromSeed(0x22), Listening("tcp://127.0.0.1:0"));
  ASSERT_TRUE(b);
  auto a = MakeFakeNode(ConfigFromSeed(0x11),
                        Dialling({Url("tcp", junk.port()), Url("tcp", truncated.port()),
                                  Url("tcp", silent.port()), Url("tcp", b->node->ListenPorts().at(0))}));
  ASSERT_TRUE(a);
  // The node may already be dialling when this clock is read, so the measured time can come out a
  // little shorter than the handshake deadline. The 5500 ms bound further down leaves room for
  // that.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil([&] { return PeerUp(*a->node, false, 3); }, 10s));
  PipeReader ra(a->node->Pipe()), rb(b->node->Pipe());
  auto pkt = Ipv6Packet(a->node->address(), b->node->address(), 100);
  ASSERT_TRUE(a->node->Pipe()->Write(pkt));
  EXPECT_EQ(rb.Next(), pkt);

  EXPECT_TRUE(WaitUntil(
      [&] { return FindPeer(*a->node, false, 0)->last_error.find("not Yggdrasil") != std::string::npos; },
      5s));
  // The other two only give up at the handshake deadline.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return FindPeer(*a->node, false, 1)->last_error.find("timeout") != std::string::npos &&
               FindPeer(*a->node, false, 2)->last_error.find("timeout") != std::string::npos;
      },
      12s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5500ms);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_FALSE(FindPeer(*a->node, false, i)->up);
    EXPECT_EQ(FindPeer(*a->node, false, i)->connects, 0u);
  }
  // The good link stayed up all along.
  EXPECT_TRUE(PeerUp(*a->node, false, 3));
  // Being up now does not rule out a drop and a relink in between; a count of exactly 1 does.
  EXPECT_EQ(FindPeer(*a->node, false, 3)->connects, 1u);
  ASSERT_TRUE(a->node->Pipe()->Write(pkt));
  EXPECT_EQ(rb.Next(), pkt);
}

TEST(YggNodeLinkTest, RedialsAfterTheLinkDropsAndAfterRefusals) {
  auto b = MakeFakeNode(ConfigFromSeed(0x22), Listening("tcp://127.0.0.1:0"));
  ASSERT_TRUE(b);
  // The port is kept because the replacement node has to listen on the same one: A goes on
  // dialling the URI it was given at the start.
  const uint16_t port = b->node->ListenPorts().at(0);
  auto a = MakeFakeNode(ConfigFromSeed(0x11), Dialling({Url("tcp", port)}));
  ASSERT_TRUE(a);
  ASSERT_TRUE(WaitUntil([&] { return PeerUp(*a->node, false); }, 10s));

  b->node->Stop();
  // Just the node is destroyed; b still holds the rest of its FakeNode.
  b.value().node.reset();
  ASSERT_TRUE(WaitUntil([&] { return !PeerUp(*a->node, false); }, 5s));
  std::this_thread::sleep_for(2500ms);  // at least one refused redial
  // The same seed gives the same key, so to A this is the old peer returning at the old address.
  auto b2 = MakeFakeNode(ConfigFromSeed(0x22), Listening("tcp://127.0.0.1:" + std::to_string(port)));
  ASSERT_TRUE(b2) << b2.error().text();
  const auto back = std::chrono::steady_clock::now();
  // The wait has to cover whatever is left of A's current pause between redials, which is why it
  // is longer than the wait for the first link.
  ASSERT_TRUE(WaitUntil([&] { return PeerUp(*a->node, false); }, 15s));
  // The first link and the relink make 2. The refused dials in between do not count, since they
  // never finished a handshake.
  EXPECT_EQ(FindPeer(*a->node, false)->connects, 2u);
  std::printf("relinked %.1f s after the peer came back\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count());
}

TEST(YggNodeLinkTest, LinkToSelfIsDroppedForGood) {
  CoreOptions opts = Listening("tcp://127.0.0.1:0");
  auto n = MakeFakeNode(ConfigFromSeed(0x11), opts);
  ASSERT_TRUE(n);
  // A second node with the same key dialling the first one looks like a link to itself.
  auto twin = MakeFakeNode(ConfigFromSeed(0x11), Dialling({Url("tcp", n->node->ListenPorts().at(0))}));
  ASSERT_TRUE(twin);
  EXPECT_TRUE(WaitUntil(
      [&] { return FindPeer(*twin->node, false)->last_error.find("self") != std::string::npos; }, 5s));
}

TEST(YggNodeCreateTest, UnusablePeersAreSkippedAndQuicIsDialled) {
  // Each bad peer next to a good one: the node starts and shows the bad one as skipped, with the
  // reason and without the query (which may hold a password).
  struct Case {
    // uri is what the user wrote, shown is what the status may reveal of it, and reason is a
    // fragment the error text must contain. The last case is wrong twice, in its user information
    // and in its broken %zz escape, and the user information is the fault that must be reported.
    std::string uri, shown, reason;
  } cases[] = {
      {"ftp://h:1", "ftp://h:1", "link schema unknown"},
      {"tcp://h", "tcp://h", "port"},
      {"tcp://h:1?key=zz", "tcp://h:1", "pinned public key"},
      {"tcp://h:1?priority=999", "tcp://h:1", "priority"},
      {"tls://h:1?password=" + std::string(65, 'p'), "tls://h:1", "password"},
      {"tls://h:1?maxbackoff=1s", "tls://h:1", "backoff"},
      {"tls://secret@h:1?x=%zz", "tls://h:1", "user information"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    // Port 9 need not answer: a peer counts as usable when its URI can be parsed, whether or not a
    // link to it ever comes up.
    auto n = MakeFakeNode(ConfigFromSeed(1), Dialling({"tcp://127.0.0.1:9", c.uri}));
    ASSERT_TRUE(n) << n.error().text();
    auto peers = n->node->Peers();
    ASSERT_EQ(peers.size(), 2u);
    // The skipped entry is found by its flag, so the test does not depend on where skipped peers
    // stand in the list.
    auto skipped = std::find_if(peers.begin(), peers.end(), [](const PeerStatus& p) { return p.skipped; });
    ASSERT_NE(skipped, peers.end());
    EXPECT_EQ(skipped->uri, c.shown);
    EXPECT_NE(skipped->last_error.find(c.reason), std::string::npos) << skipped->last_error;
    EXPECT_FALSE(skipped->up);
    // Only when no peer is usable does the start fail, naming the bad option.
    auto alone = MakeFakeNode(ConfigFromSeed(1), Dialling({c.uri}));
    ASSERT_FALSE(alone);
    EXPECT_NE(alone.error().text().find(c.reason), std::string::npos) << alone.error().text();
    // The error names the bad option but must not quote its value: "secret" comes from the user
    // information and "ppppp" from the overlong password.
    EXPECT_EQ(alone.error().text().find("secret"), std::string::npos) << alone.error().text();
    EXPECT_EQ(alone.error().text().find("ppppp"), std::string::npos) << alone.error().text();
  }
  auto q = MakeFakeNode(ConfigFromSeed(1), Dialling({"quic://127.0.0.1:9"}));
  ASSERT_TRUE(q) << q.error().text();
  auto p = FindPeer(*q->node, false);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->up);
  // Nobody listens on that UDP port: the dial fails at once rather than after the handshake timeout.
  EXPECT_TRUE(WaitUntil(
      [&] { return FindPeer(*q->node, false)->last_error.find("quic://127.0.0.1:9") != std::string::npos; },
      5s))
      << FindPeer(*q->node, false)->last_error;
  // The kernel turns the ICMP "port unreachable" answer into a connection refused error on a
  // connected UDP socket, which is how a dial without a handshake can fail this early.
  EXPECT_NE(FindPeer(*q->node, false)->last_error.find("refused"), std::string::npos);

  CoreConfig broken = ConfigFromSeed(1);
  // The 64-byte private key is the 32-byte seed followed by the 32-byte public key, so index 40 is
  // the ninth byte of the public half. Flipping one bit there leaves the seed intact but makes the
  // halves disagree.
  broken.private_key[40] ^= 1;  // public half not of this seed
  EXPECT_FALSE(MakeFakeNode(broken, CoreOptions{}));
  CoreOptions bad_info;
  // This is valid JSON but an array, and node info has to be an object.
  bad_info.node_info = "[1,2]";
  EXPECT_FALSE(MakeFakeNode(ConfigFromSeed(1), bad_info));
}

// ---- packet pipe on its own (payloads injected into the fake network) ----

class YggPipeTest : public ::testing::Test {
 protected:
  // The node has neither listeners nor peers, so what reaches the pipe comes from Inject. The
  // remote is just a key derived from another seed; no node runs behind it. A failed ASSERT here
  // keeps the test body from running.
  void SetUp() override {
    auto n = MakeFakeNode(ConfigFromSeed(0x11), CoreOptions{});
    ASSERT_TRUE(n);
    node_ = std::move(*n);
    pipe_ = node_.node->Pipe();
    remote_cfg_ = ConfigFromSeed(0x55);
    remote_ = PublicKeyOf(remote_cfg_.private_key);
  }
  // Builds what the network carries: one type byte, then the body. Payload(7, {0x60}) is {7,
  // 0x60}, and an empty body leaves the type byte alone. Offsets into sent payloads below are
  // therefore one higher than in the packet itself.
  std::vector<uint8_t> Payload(uint8_t type, std::span<const uint8_t> body) {
    std::vector<uint8_t> p(1 + body.size());
    p[0] = type;
    std::copy(body.begin(), body.end(), p.begin() + 1);
    return p;
  }
  // Returns copies in sending order of what went to that key. The network's log is not emptied by
  // reading it, so a later call includes the earlier payloads and the expected counts add up over
  // a test.
  std::vector<std::vector<uint8_t>> SentTo(const PublicKey& key) {
    std::vector<std::vector<uint8_t>> out;
    for (auto& [k, p] : node_.net->Sent()) {
      if (k == key) out.push_back(p);
    }
    return out;
  }
  testing::FakeNode node_;
  std::shared_ptr<PacketPipe> pipe_;
  CoreConfig remote_cfg_;
  PublicKey remote_;
};

TEST_F(YggPipeTest, MtuIsClampedBetween1280AndTheNodeLimit) {
  EXPECT_EQ(pipe_->MTU(), 1280u);
  pipe_->SetMTU(65535);
  EXPECT_EQ(pipe_->MTU(), 65535u);
  // 1 << 20 is 1048576, far above the limit, and comes out as 65535. Values out of range are
  // pulled to the nearest bound, not refused.
  pipe_->SetMTU(1u << 20);
  EXPECT_EQ(pipe_->MTU(), 65535u);
  pipe_->SetMTU(100);
  EXPECT_EQ(pipe_->MTU(), 1280u);
  pipe_->SetMTU(9000);
  EXPECT_EQ(pipe_->MTU(), 9000u);
  // The pipe limit is one byte below what the network carries, matching the type byte before each
  // packet, and is capped at 65535: 2000 gives 1999, while 130914 gives 130913 and is cut to
  // 65535.
  EXPECT_EQ(PipeLimit(130914), 65535u);
  EXPECT_EQ(PipeLimit(2000), 1999u);
}

TEST_F(YggPipeTest, WritesAreChecked) {
  const Address me = node_.node->address();
  const Address them = AddrForKey(remote_);
  auto good = Ipv6Packet(me, them, 10);
  auto v4 = good;
  // The high half of the first byte is the IP version, so 0x45 turns an otherwise good packet into
  // one that claims to be IPv4.
  v4[0] = 0x45;
  auto spoofed = Ipv6Packet(them, them, 10);
  Address outside{};
  // 200::/7 covers first bytes 0x02 and 0x03, so an address starting with 0xfd lies outside it.
  outside[0] = 0xfd;
  auto elsewhere = Ipv6Packet(me, outside, 10);
  Address my_subnet_host{};
  const auto sn = SubnetForKey(node_.node->public_key());
  std::copy(sn.begin(), sn.end(), my_subnet_host.begin());
  my_subnet_host[15] = 9;
  auto from_subnet = Ipv6Packet(my_subnet_host, them, 10);
  // Each refused packet breaks one rule and keeps the others, so a failure points at a single
  // check. The 39-byte case is one byte short of an IPv6 header.
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    bool ok;
  } cases[] = {
      {"from our address", good, true},
      {"from our /64", from_subnet, true},
      {"empty", {}, false},
      {"IPv4", v4, false},
      {"39 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 39), false},
      {"someone else's source", spoofed, false},
      {"destination outside 200::/7", elsewhere, false},
      {"larger than the node carries", Ipv6Packet(me, them, 70000), false},
  };
  for (const auto& c : cases) {
    auto r = pipe_->Write(c.packet);
    EXPECT_EQ(r.has_value(), c.ok) << c.name << (r ? "" : ": " + r.error().text());
  }
  // Unknown destination: nothing sent yet, one lookup per packet.
  EXPECT_TRUE(SentTo(remote_).empty());
  // The two lookups belong to the two accepted packets. The six refused ones must be turned away
  // before any lookup starts.
  EXPECT_EQ(node_.net->lookups(), 2u);
}

TEST_F(YggPipeTest, InboundPacketsAreFilteredAndOversizedOnesAnsweredWithPacketTooBig) {
  PipeReader reader(pipe_);
  const Address me = node_.node->address();
  const Address them = AddrForKey(remote_);
  Address third = AddrForKey(PublicKeyOf(ConfigFromSeed(0x66).private_key));
  Address not_me = me;
  // One flipped bit gives an address that is nearly ours, so a comparison of the prefix alone
  // would let the packet through.
  not_me[15] ^= 1;

  // The good packet is injected last. If any of the ones before it passed the filter, it would be
  // the first thing the reader returns and the comparison with fine would fail.
  node_.net->Inject(remote_, Payload(kPayloadTraffic, Ipv6Packet(third, me, 20, 1)));     // spoofed source
  node_.net->Inject(remote_, Payload(kPayloadTraffic, Ipv6Packet(them, not_me, 20, 2)));  // not for us
  node_.net->Inject(remote_, Payload(7, Ipv6Packet(them, me, 20, 3)));                    // unknown type
  node_.net->Inject(remote_, Payload(kPayloadDummy, {}));
  node_.net->Inject(remote_, Payload(kPayloadTraffic, std::vector<uint8_t>(30, 0x60)));  // short
  // 1500 is above the pipe's starting MTU of 1280 but well within what the node can carry, so it
  // calls for an answer to the sender instead of a silent drop.
  auto too_big = Ipv6Packet(them, me, 1500, 4);
  node_.net->Inject(remote_, Payload(kPayloadTraffic, too_big));
  auto fine = Ipv6Packet(them, me, 1200, 5);
  node_.net->Inject(remote_, Payload(kPayloadTraffic, fine));
  EXPECT_EQ(reader.Next(), fine);  // the first one through
  EXPECT_TRUE(reader.Next(300ms).empty());

  auto sent = SentTo(remote_);
  ASSERT_EQ(sent.size(), 1u);
  const auto& ptb = sent[0];
  ASSERT_EQ(ptb[0], kPayloadTraffic);
  // The type byte, a 40-byte IPv6 header, an 8-byte ICMPv6 header and the first 512 bytes of the
  // offending packet make 561 bytes.
  ASSERT_EQ(ptb.size(), 1u + 40 + 8 + 512);
  EXPECT_EQ(ptb[1 + 40], 2);  // Packet Too Big
  // The MTU is the big-endian word at offset 4 of the ICMPv6 header. The bytes 0, 0, 5, 0 give 5 *
  // 256 = 1280, the size the sender should come down to.
  EXPECT_EQ(ptb[1 + 44] << 24 | ptb[1 + 45] << 16 | ptb[1 + 46] << 8 | ptb[1 + 47], 1280);
  // In an IPv6 header the source starts at offset 8 and the destination at 24, each one further on
  // here because of the type byte. The answer goes from us to the sender of the large packet.
  EXPECT_TRUE(std::equal(ptb.begin() + 9, ptb.begin() + 25, me.begin()));
  EXPECT_TRUE(std::equal(ptb.begin() + 25, ptb.begin() + 41, them.begin()));

  // Having heard from the remote, writing to it needs no lookup.
  ASSERT_TRUE(pipe_->Write(Ipv6Packet(me, them, 10)));
  EXPECT_EQ(node_.net->lookups(), 0u);
  // One is the Packet Too Big answer, the other the packet just written.
  EXPECT_EQ(SentTo(remote_).size(), 2u);
}

// A receiver on the pipe is offered what Read would return, after the same checks,
// and what it declines still reaches Read.
TEST_F(YggPipeTest, AReceiverGetsCheckedPacketsAndLeavesTheRestToRead) {
  const Address me = node_.node->address();
  const Address them = AddrForKey(remote_);
  Address third = AddrForKey(PublicKeyOf(ConfigFromSeed(0x66).private_key));
  auto taken = Ipv6Packet(them, me, 1200, 5);
  auto left = Ipv6Packet(them, me, 1000, 6);
  std::mutex mu;
  std::vector<std::vector<uint8_t>> offered;
  pipe_->SetReceiver([&](Packet& p) {
    std::lock_guard lock(mu);
    offered.emplace_back(p.data(), p.data() + p.size());
    if (p.size() != taken.size()) return false;
    Packet kept = std::move(p);  // a taker may keep the packet itself
    return true;
  });
  PipeReader reader(pipe_);

  node_.net->Inject(remote_, Payload(kPayloadTraffic, Ipv6Packet(third, me, 20, 1)));  // spoofed source
  node_.net->Inject(remote_, Payload(kPayloadTraffic, Ipv6Packet(them, them, 20, 2)));  // not for us
  node_.net->Inject(remote_, Payload(kPayloadTraffic, std::vector<uint8_t>(30, 0x60)));  // short
  node_.net->Inject(remote_, Payload(kPayloadTraffic, Ipv6Packet(them, me, 1500, 4)));  // too big
  node_.net->Inject(remote_, Payload(kPayloadTraffic, taken));
  node_.net->Inject(remote_, Payload(kPayloadTraffic, left));
  const uint8_t nodeinfo_req[] = {1};
  node_.net->Inject(remote_, Payload(kPayloadProto, nodeinfo_req));

  EXPECT_EQ(reader.Next(), left);
  EXPECT_TRUE(reader.Next(300ms).empty());
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(offered, (std::vector<std::vector<uint8_t>>{taken, left}));
  }
  // The answers still go out: Packet Too Big for the oversized one, and the node info.
  ASSERT_TRUE(WaitUntil([&] { return SentTo(remote_).size() == 2; }, 5s));
  auto sent = SentTo(remote_);
  int too_big = 0;
  for (const auto& p : sent) too_big += p.size() > 41 && p[0] == kPayloadTraffic && p[1 + 40] == 2;
  EXPECT_EQ(too_big, 1);

  // Cleared: everything goes to Read again.
  pipe_->SetReceiver({});
  node_.net->Inject(remote_, Payload(kPayloadTraffic, taken));
  EXPECT_EQ(reader.Next(), taken);
}

TEST_F(YggPipeTest, AnswersNodeInfoAndDebugQueries) {
  PipeReader reader(pipe_);
  // A request is a code of its own, and 255 in front marks a debug query. The answer carries the
  // request's code plus one: 1 is answered by 2, {255, 1} by {255, 2} and {255, 3} by {255, 4}.
  const uint8_t nodeinfo_req[] = {1};
  const uint8_t self_req[] = {255, 1};
  const uint8_t peers_req[] = {255, 3};
  node_.net->Inject(remote_, Payload(kPayloadProto, nodeinfo_req));
  node_.net->Inject(remote_, Payload(kPayloadProto, self_req));
  node_.net->Inject(remote_, Payload(kPayloadProto, peers_req));
  ASSERT_TRUE(WaitUntil([&] { return SentTo(remote_).size() == 3; }, 5s));
  // The answers are expected in the order of the requests, which the indices below rely on.
  auto sent = SentTo(remote_);
  // The four bytes are the payload type, the answer code and "{}", because this node sets no node
  // info and keeps its build details private by default.
  EXPECT_EQ(std::string(sent[0].begin(), sent[0].end()), std::string("\x02\x02{}", 4));
  // The JSON begins after three bytes: the payload type, 255 and the answer code.
  const std::string self(sent[1].begin() + 3, sent[1].end());
  EXPECT_EQ(sent[1][1], 255);
  EXPECT_EQ(sent[1][2], 2);
  EXPECT_EQ(self, "{\"key\":\"" + HexEncode(node_.node->public_key()) + "\",\"routing_entries\":\"0\"}");
  EXPECT_EQ(sent[2], (std::vector<uint8_t>{2, 255, 4}));  // no peers
}

TEST(YggNodeInfoTest, PrivacyHidesBuildDetails) {
  CoreOptions open = Listening("tcp://127.0.0.1:0");
  open.node_info_privacy = false;
  open.node_info = R"({"name":"b"})";
  auto b = MakeFakeNode(ConfigFromSeed(0x22), open);
  ASSERT_TRUE(b);
  auto c = MakeFakeNode(ConfigFromSeed(0x33), Listening("tcp://127.0.0.1:0"));  // private (default)
  ASSERT_TRUE(c);
  auto a = MakeFakeNode(ConfigFromSeed(0x11), Dialling({Url("tcp", b->node->ListenPorts().at(0)),
                                                        Url("tcp", c->node->ListenPorts().at(0))}));
  ASSERT_TRUE(a);
  ASSERT_TRUE(WaitUntil([&] { return PeerUp(*a->node, false, 0) && PeerUp(*a->node, false, 1); }, 10s));
  PipeReader ra(a->node->Pipe()), rb(b->node->Pipe()), rc(c->node->Pipe());
  auto info_b = a->node->GetNodeInfo(b->node->public_key(), 5s);
  ASSERT_TRUE(info_b) << info_b.error().text();
  auto j = nlohmann::json::parse(*info_b);
  // The node's own JSON and the build fields are merged into one object, so the configured name
  // has to survive next to them.
  EXPECT_EQ(j["name"], "b");
  EXPECT_EQ(j["buildname"], "quorval");
  EXPECT_TRUE(j.contains("buildversion") && j.contains("buildplatform") && j.contains("buildarch"));
  auto info_c = a->node->GetNodeInfo(c->node->public_key(), 5s);
  ASSERT_TRUE(info_c);
  EXPECT_EQ(*info_c, "{}");
  // No node runs with this key, so the query can only fail, and the short timeout keeps that from
  // slowing the test.
  auto nobody = a->node->GetNodeInfo(PublicKeyOf(ConfigFromSeed(0x77).private_key), 200ms);
  EXPECT_FALSE(nobody);
}

TEST(YggNodeStopTest, ClosingThePipeStopsTheNode) {
  auto b = MakeFakeNode(ConfigFromSeed(0x22), Listening("tcp://127.0.0.1:0"));
  ASSERT_TRUE(b);
  auto a = MakeFakeNode(ConfigFromSeed(0x11), Dialling({Url("tcp", b->node->ListenPorts().at(0))}));
  ASSERT_TRUE(a);
  ASSERT_TRUE(WaitUntil([&] { return PeerUp(*b->node, true); }, 10s));
  auto pipe = a->node->Pipe();
  std::atomic<bool> read_ended{false};
  // This read is waiting when the pipe is closed. It must come back with kClosed; if Close did not
  // wake it, the join below would hang.
  std::thread reader([&] {
    std::vector<uint8_t> buf(2000);
    auto r = pipe->Read(buf);
    EXPECT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrorKind::kClosed));
    read_ended = true;
  });
  // Gives the thread time to be inside Read, so that Close has to interrupt a waiting call and not
  // merely refuse a new one.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(pipe->Close());
  reader.join();
  EXPECT_TRUE(read_ended);
  EXPECT_TRUE(pipe->Close());  // again: nothing happens
  // Closing the pipe has already stopped the node, so this also checks that a second stop returns.
  a->node->Stop();
  // The peer notices the link is gone.
  EXPECT_TRUE(WaitUntil([&] { return !PeerUp(*b->node, true); }, 5s));
  // The addresses are taken from the node here, before it is destroyed; afterwards just the shared
  // pipe handle is left.
  auto w = pipe->Write(Ipv6Packet(a->node->address(), b->node->address(), 10));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(ErrorKind::kClosed));
  // The pipe outlives the node handle safely.
  a.value().node.reset();
  std::vector<uint8_t> buf(100);
  EXPECT_FALSE(pipe->Read(buf));
}

}  // namespace
}  // namespace quorval::ygg

namespace quorval::ygg {
namespace {

// A TLS 1.3 server that records the server name each client asked for, then drops it (so the
// client then writes to a closed connection: that must not raise SIGPIPE).
class SniRecorder {
 public:
  // The name callback is registered before the accepting thread starts, so no handshake can slip
  // past it. EXPECT is used because a constructor cannot contain ASSERT. The object must stay
  // where it is, since both the callback and the thread hold its address.
  SniRecorder() {
    CoreConfig cfg = ConfigFromSeed(0x99);
    EXPECT_TRUE(cfg.GenerateSelfSignedCertificate());
    ctx_ = *TlsContext::Create(TlsContext::Role::kServer, cfg.certificate_pem, cfg.private_key_pem);
    SSL_CTX_set_tlsext_servername_callback(ctx_->get(), &SniRecorder::OnName);
    SSL_CTX_set_tlsext_servername_arg(ctx_->get(), this);
    listener_ = std::move(*LinkListener::Listen("127.0.0.1", 0));
    thread_ = std::thread([this] {
      for (;;) {
        auto conn = listener_->Accept(stop_);
        if (!conn) return;
        (*conn)->SetDeadline(Clock::now() + 3s);
        bool handshook = static_cast<bool>((*conn)->StartTlsServer(*ctx_));
        // The lock is taken after the handshake, not around it: OnName runs during the handshake
        // and locks the same mutex, so holding it across StartTlsServer would deadlock.
        std::lock_guard lock(mu_);
        // A name is kept only if its handshake completed, and last_ is cleared either way so that
        // a failed client's name is not credited to the next one.
        if (handshook) names_.push_back(last_);
        last_.clear();
      }
    });
  }
  // Cancelling makes Accept return an error, which ends the loop. The join must happen here
  // because the members are destroyed next, mu_ and names_ before thread_ itself.
  ~SniRecorder() {
    stop_.Cancel();
    thread_.join();
  }
  uint16_t port() const { return listener_->port(); }
  std::vector<std::string> names() {
    std::lock_guard lock(mu_);
    return names_;
  }

 private:
  static int OnName(SSL* ssl, int*, void* arg) {
    auto* self = static_cast<SniRecorder*>(arg);
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    std::lock_guard lock(self->mu_);
    // OpenSSL returns null when the client sent no server name; the placeholder keeps that apart
    // from last_ being empty.
    self->last_ = name ? name : "(none)";
    return SSL_TLSEXT_ERR_OK;
  }
  std::shared_ptr<TlsContext> ctx_;
  std::unique_ptr<LinkListener> listener_;
  Context stop_ = Context::WithCancel(Context::Background());
  std::thread thread_;
  // Guards last_ and names_, which the accepting thread writes and the test reads through names().
  std::mutex mu_;
  std::string last_;
  std::vector<std::string> names_;
};

TEST(YggTlsTest, ServerNameFollowsTheUri) {
  struct Case {
    std::string host, query, want;
  } cases[] = {
      {"localhost", "", "localhost"},
      {"localhost", "sni=peer.example.org", "peer.example.org"},
      {"127.0.0.1", "", "(none)"},
      {"127.0.0.1", "sni=peer.example.org", "peer.example.org"},
      {"localhost", "sni=10.1.2.3", "localhost"},
  };
  for (const auto& c : cases) {
    // A fresh server for each case means that the first recorded name belongs to this case. Later
    // entries may come from redials, because the server drops the client after the handshake.
    SniRecorder server;
    std::string uri =
        "tls://" + c.host + ":" + std::to_string(server.port()) + (c.query.empty() ? "" : "?" + c.query);
    auto n = MakeFakeNode(ConfigFromSeed(0x11), Dialling({uri}));
    ASSERT_TRUE(n);
    ASSERT_TRUE(WaitUntil([&] { return !server.names().empty(); }, 5s)) << uri;
    EXPECT_EQ(server.names()[0], c.want) << uri;
  }
}

}  // namespace
}  // namespace quorval::ygg
