// SPDX-License-Identifier: GPL-3.0-or-later
// The node on the real routing core over loopback: peers that misbehave after
// a valid handshake (oversized, empty or unknown frames, or silence) lose
// their link while a good link keeps carrying packets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <thread>

#include "lib/ygg/link/meta.h"
#include "tests/lib/ygg/node_harness.h"

namespace quorval::ygg {
namespace {

using namespace std::chrono_literals;
using testing::ConfigFromSeed;
using testing::FindPeer;
using testing::Ipv6Packet;
using testing::PeerUp;
using testing::PipeReader;
using testing::WaitUntil;

// Accepts connections, completes the version handshake with its own key, then sends `after`
// (possibly nothing) and holds the connection open without reading further.
class EvilPeer {
 public:
  EvilPeer(uint8_t seed, std::vector<uint8_t> after) : after_(std::move(after)) {
    key_ = ConfigFromSeed(seed).private_key;
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    listen(fd_, 8);
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~EvilPeer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
    for (int c : conns_) close(c);
  }
  uint16_t port() const { return port_; }
  int handshakes() const { return handshakes_.load(); }

 private:
  void Serve() {
    for (;;) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      conns_.push_back(c);
      uint8_t theirs[123];
      size_t got = 0;
      while (got < sizeof theirs) {
        ssize_t n = read(c, theirs + got, sizeof theirs - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      auto mine = EncodeMeta(key_, 0, "");
      if (got != sizeof theirs || !mine || write(c, mine->data(), mine->size()) != 123) continue;
      ++handshakes_;
      if (!after_.empty()) (void)!write(c, after_.data(), after_.size());
    }
  }
  PrivateKey key_;
  std::vector<uint8_t> after_;
  int fd_;
  uint16_t port_;
  std::thread thread_;
  std::vector<int> conns_;
  std::atomic<int> handshakes_{0};
};

TEST(YggRoutingNodeTest, MisbehavingPeersLoseTheirLinksWhileAGoodOneCarriesOn) {
  CoreOptions lb;
  lb.listen = {"tcp://127.0.0.1:0"};
  auto b = Core::Create(ConfigFromSeed(0x22), lb);
  ASSERT_TRUE(b) << b.error().text();

  EvilPeer oversized(0x61, {0x80, 0x80, 0x10, 0x09});  // length 262144, far over the limit
  EvilPeer empty(0x62, {0x00});                        // a frame of length zero
  EvilPeer unknown(0x63, {0x02, 0x0a, 0x00});          // type 10 does not exist
  EvilPeer silent(0x64, {});                           // answers nothing after the handshake
  CoreOptions la;
  for (uint16_t port :
       {oversized.port(), empty.port(), unknown.port(), silent.port(), (*b)->ListenPorts()[0]}) {
    la.peers.push_back(PeerOption{"tcp://127.0.0.1:" + std::to_string(port), ""});
  }
  auto a = Core::Create(ConfigFromSeed(0x11), la);
  ASSERT_TRUE(a) << a.error().text();
  PipeReader ra((*a)->Pipe()), rb((*b)->Pipe());
  ASSERT_TRUE(WaitUntil([&] { return PeerUp(**a, false, 4); }, 10s));

  // Every bad peer got through the handshake, and every one of those links ended. Each is
  // redialled after it ends, and at once when the host's network changes (other tests'
  // namespaces come and go), so it may be down only for an instant: a second handshake
  // shows the first link ended as well as the error seen while it is down.
  std::array<std::string, 4> ended;
  ASSERT_TRUE(WaitUntil(
      [&] {
        bool all = true;
        for (size_t i = 0; i < ended.size(); ++i) {
          auto p = FindPeer(**a, false, i);
          if (p && p->connects > 0 && !p->up && !p->last_error.empty()) ended[i] = p->last_error;
          if (ended[i].empty() && p && p->connects >= 2) ended[i] = "ended and redialled";
          all = all && !ended[i].empty();
        }
        return all;
      },
      15s))
      << [&] {
           std::string why;
           for (size_t i = 0; i < ended.size(); ++i) {
             auto p = FindPeer(**a, false, i);
             if (!p) {
               why += "peer " + std::to_string(i) + " missing\n";
               continue;
             }
             why += "peer " + std::to_string(i) + ": connects " + std::to_string(p->connects) +
                    (p->up ? " up" : " down") + ", last error \"" + p->last_error + "\"\n";
           }
           return why;
         }();
  for (size_t i = 0; i < ended.size(); ++i) std::printf("bad peer %zu: %s\n", i, ended[i].c_str());
  EXPECT_GE(oversized.handshakes() + empty.handshakes() + unknown.handshakes() + silent.handshakes(), 4);

  // The good link stayed up and carries packets both ways.
  EXPECT_EQ(FindPeer(**a, false, 4)->connects, 1u);
  auto there = Ipv6Packet((*a)->address(), (*b)->address(), 1000, 1);
  std::vector<uint8_t> got;
  for (int i = 0; i < 50 && got.empty(); ++i) {
    ASSERT_TRUE((*a)->Pipe()->Write(there));
    got = rb.Next(200ms);
  }
  EXPECT_EQ(got, there);
  auto back = Ipv6Packet((*b)->address(), (*a)->address(), 1000, 2);
  got.clear();
  for (int i = 0; i < 50 && got.empty(); ++i) {
    ASSERT_TRUE((*b)->Pipe()->Write(back));
    got = ra.Next(200ms);
  }
  EXPECT_EQ(got, back);
  EXPECT_TRUE(PeerUp(**a, false, 4));
}

// A tunnel's first handshake is written before the node has any link; it must
// wait in the node and go out once the first link comes up, not be lost.
TEST(YggRoutingNodeTest, PacketWrittenBeforeTheFirstLinkIsDeliveredOnceItComesUp) {
  CoreOptions la;
  la.listen = {"tcp://127.0.0.1:0"};
  auto a = Core::Create(ConfigFromSeed(0x11), la);
  ASSERT_TRUE(a) << a.error().text();
  PipeReader ra((*a)->Pipe());
  // b's address follows from its key, so a can write to it before b exists.
  const Address b_addr = AddrForKey(PublicKeyOf(ConfigFromSeed(0x22).private_key));
  const auto first = Ipv6Packet((*a)->address(), b_addr, 148, 7);
  ASSERT_TRUE((*a)->Pipe()->Write(first));

  CoreOptions lb;
  lb.peers = {PeerOption{"tcp://127.0.0.1:" + std::to_string((*a)->ListenPorts()[0]), ""}};
  auto b = Core::Create(ConfigFromSeed(0x22), lb);
  ASSERT_TRUE(b) << b.error().text();
  PipeReader rb((*b)->Pipe());
  // Written once only: it arrives without being sent again.
  EXPECT_EQ(rb.Next(20s), first);
}

// A peer that restarts with the same key (a server's daemon restarted) is reached again
// as soon as the link is back, in both directions, though both ends held a session and a
// path from before.
TEST(YggRoutingNodeTest, ARestartedPeerIsReachedAgainOnceTheLinkIsBack) {
  CoreOptions lb;
  lb.listen = {"tcp://127.0.0.1:0"};
  auto b = Core::Create(ConfigFromSeed(0x22), lb);
  ASSERT_TRUE(b) << b.error().text();
  const std::string port = std::to_string((*b)->ListenPorts()[0]);
  lb.listen = {"tcp://127.0.0.1:" + port};
  CoreOptions la;
  la.peers = {PeerOption{"tcp://127.0.0.1:" + port, ""}};
  auto a = Core::Create(ConfigFromSeed(0x11), la);
  ASSERT_TRUE(a) << a.error().text();
  PipeReader ra((*a)->Pipe());

  // Until one of them arrives, `from` writes a packet every 50 ms; how long that took.
  auto deliver = [](Core& from, Core& to, PipeReader& at,
                    uint8_t fill) -> std::optional<std::chrono::milliseconds> {
    const auto start = std::chrono::steady_clock::now();
    const auto packet = Ipv6Packet(from.address(), to.address(), 1000, fill);
    for (int i = 0; i < 400; ++i) {
      if (!from.Pipe()->Write(packet)) return std::nullopt;
      if (at.Next(50ms) == packet)
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                     start);
    }
    return std::nullopt;
  };
  {
    PipeReader rb((*b)->Pipe());
    ASSERT_TRUE(deliver(**a, **b, rb, 1));
    ASSERT_TRUE(deliver(**b, **a, ra, 2));
  }
  (*b)->Stop();
  b->reset();
  auto b2 = Core::Create(ConfigFromSeed(0x22), lb);
  ASSERT_TRUE(b2) << b2.error().text();
  PipeReader rb2((*b2)->Pipe());
  ASSERT_TRUE(WaitUntil([&] { return PeerUp(**a, false) && FindPeer(**a, false)->connects == 2; }, 20s));
  auto there = deliver(**a, **b2, rb2, 3);
  ASSERT_TRUE(there) << "never arrived";
  auto back = deliver(**b2, **a, ra, 4);
  ASSERT_TRUE(back) << "never arrived";
  std::printf("after the relink: there in %lld ms, back in %lld ms\n", static_cast<long long>(there->count()),
              static_cast<long long>(back->count()));
}

TEST(YggRoutingNodeTest, NodeInfoAcrossTheRealNetwork) {
  CoreOptions lb;
  lb.listen = {"tls://127.0.0.1:0"};
  lb.node_info_privacy = false;
  auto b = Core::Create(ConfigFromSeed(0x22), lb);
  ASSERT_TRUE(b);
  CoreOptions la;
  la.peers = {PeerOption{"tls://127.0.0.1:" + std::to_string((*b)->ListenPorts()[0]), ""}};
  auto a = Core::Create(ConfigFromSeed(0x11), la);
  ASSERT_TRUE(a);
  PipeReader ra((*a)->Pipe()), rb((*b)->Pipe());
  ASSERT_TRUE(WaitUntil([&] { return PeerUp(**a, false); }, 10s));
  Result<std::string> info = Fail("not asked");
  for (int i = 0; i < 10 && !info; ++i) info = (*a)->GetNodeInfo((*b)->public_key(), 2s);
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_NE(info->find("\"buildname\":\"quorval\""), std::string::npos) << *info;
  Result<std::string> mine = Fail("not asked");
  for (int i = 0; i < 10 && !mine; ++i) mine = (*b)->GetNodeInfo((*a)->public_key(), 2s);
  ASSERT_TRUE(mine);
  EXPECT_EQ(*mine, "{}");  // privacy is on by default
}

}  // namespace
}  // namespace quorval::ygg
