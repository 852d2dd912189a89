// SPDX-License-Identifier: GPL-3.0-or-later
// A chain of three nodes in network namespaces, A — B — C: B is the listening
// test peer (ygg-peer), A and C are embedded nodes dialling it. A reaches C's
// overlay address through the packet pipes both ways, over tcp://, tls:// and quic://,
// and traffic resumes after the A—B link is cut and restored, or after B
// restarts. Needs root (namespaces, TUN).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <list>
#include <sstream>

#include "lib/ygg/icmpv6.h"
#include "tests/lib/ygg/node_harness.h"
#include "tests/netns/netns.h"

namespace quorval::ygg {
namespace {

using namespace std::chrono_literals;
using quorval::testing::Netns;
using quorval::testing::NetnsUnavailableReason;
using testing::ConfigFromSeed;
using testing::FindPeer;
using testing::Ipv6Packet;
using testing::PeerUp;
using testing::PipeReader;
using testing::WaitUntil;

// Runs real nodes in separate network namespaces and measures whether packets cross a middle peer,
// before and after an outage. The fixture links A and C to B, starts B as a separate process and
// waits for its log to say it is ready; the tests then create A and C, attach readers and send
// packets until one arrives. Fixed seeds tie this together, since B's key is computed here from
// the same seed that its process receives. A separate test gives B a kernel TUN and exchanges
// ICMPv6 echoes with it.
constexpr uint8_t kSeedA = 0x41, kSeedB = 0x42, kSeedC = 0x43;
constexpr uint16_t kTcpPort = 7101, kTlsPort = 7102, kQuicPort = 7103;
// Resuming is measured and printed; the assertion only catches a link that never comes back.
constexpr auto kResumeBound = 60s;

std::string PeerTool() { return std::string(QUORVAL_BINARY_DIR) + "/tests/tools/ygg-peer/ygg-peer"; }

// A file that does not exist reads as an empty string, which StartB relies on before B has written
// its first log.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates a node from a thread inside the namespace: the node's own threads start there too,
// so its sockets live in that namespace.
std::unique_ptr<Core> NodeIn(const Netns& ns, uint8_t seed, const std::vector<std::string>& peers) {
  // Written on the helper thread and read only after the join, so it needs no lock. It stays null
  // if entering the namespace or creating the node fails, and callers check for that.
  std::unique_ptr<Core> out;
  std::thread t([&] {
    if (!ns.EnterThisThread()) return;
    CoreOptions opts;
    for (const auto& p : peers) opts.peers.push_back(PeerOption{p, ""});
    auto n = Core::Create(ConfigFromSeed(seed), opts);
    if (n) out = std::move(*n);
  });
  t.join();
  if (out) out->Pipe()->SetMTU(65535);
  return out;
}

// Sends numbered packets from one node to another until one arrives or the time is up.
std::optional<std::chrono::milliseconds> Deliver(Core& from, Core& to, PipeReader& to_reader,
                                                 std::chrono::milliseconds within) {
  // Shared by all calls, so successive packets carry different fill bytes until the counter wraps
  // after 255.
  static uint8_t counter = 0;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < within) {
    const uint8_t marker = ++counter;
    auto pkt = Ipv6Packet(from.address(), to.address(), 200, marker);
    (void)from.Pipe()->Write(pkt);
    // Each packet gets about 300 ms to arrive before the next is sent, since a packet written
    // while there is no route may be lost.
    const auto until = std::chrono::steady_clock::now() + 300ms;
    while (std::chrono::steady_clock::now() < until) {
      auto got = to_reader.Next(100ms);
      // Matches on total size (40 + 200 = 240 bytes) and source address. A packet from an earlier
      // attempt that arrives late therefore counts too, while the 140-byte packets sent during the
      // link cut do not.
      if (got.size() == pkt.size() && std::equal(got.begin() + 8, got.begin() + 24, pkt.begin() + 8)) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                     start);
      }
    }
  }
  return std::nullopt;
}

class YggChainTest : public ::testing::TestWithParam<std::string> {
 protected:
  // A skip or a failed assertion here ends only SetUp. GoogleTest then leaves out the test body
  // but still calls TearDown, which must cope with members that were never set.
  void SetUp() override {
    if (auto why = NetnsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    if (access(PeerTool().c_str(), X_OK) != 0) GTEST_SKIP() << "ygg-peer was not built";
    a_ns_ = std::make_unique<Netns>("ya");
    b_ns_ = std::make_unique<Netns>("yb");
    c_ns_ = std::make_unique<Netns>("yc");
    ASSERT_TRUE(a_ns_->ok() && b_ns_->ok() && c_ns_->ok());
    // A and C sit in different subnets and each is linked only to B, so their packets can meet
    // only by way of the overlay.
    ASSERT_TRUE(Netns::Link(*a_ns_, "va", "10.210.1.1/24", *b_ns_, "vb1", "10.210.1.2/24"));
    ASSERT_TRUE(Netns::Link(*c_ns_, "vc", "10.210.2.1/24", *b_ns_, "vb2", "10.210.2.2/24"));
    log_ = "/tmp/qv-ygg-peer-" + std::to_string(getpid()) + "-" + b_ns_->name() + ".log";
    StartB();
    b_key_ = PublicKeyOf(ConfigFromSeed(kSeedB).private_key);
  }
  void TearDown() override {
    // Readers go first: each closes its pipe and joins its thread while the node still exists. The
    // nodes then stop before the namespaces that hold their sockets are released.
    readers_.clear();
    for (auto* n : {&a_, &c_, &d_}) {
      if (*n) (*n)->Stop();
      n->reset();
    }
    c_ns_.reset();
    b_ns_.reset();
    a_ns_.reset();
    if (!log_.empty()) unlink(log_.c_str());
  }

  void StartB(const std::vector<std::string>& extra = {}) {
    // The search for "ready" starts at the old end of the log. After a restart, the line left by
    // the previous run would otherwise end the wait at once.
    const size_t before = ReadFile(log_).size();
    std::vector<std::string> argv{PeerTool(),
                                  "--seed",
                                  SeedHex(kSeedB),
                                  "--listen",
                                  "tcp://0.0.0.0:" + std::to_string(kTcpPort),
                                  "--listen",
                                  "tls://0.0.0.0:" + std::to_string(kTlsPort),
                                  "--listen",
                                  "quic://0.0.0.0:" + std::to_string(kQuicPort)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    b_pid_ = b_ns_->Spawn(argv, log_);
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(log_).find("ready", before) != std::string::npos; }, 10s))
        << ReadFile(log_);
  }
  void StopB() {
    kill(b_pid_, SIGTERM);
    // Waits for the process to exit, so its listeners are gone before a restart binds the same
    // ports.
    waitpid(b_pid_, nullptr, 0);
  }
  // Must fill the seed just as ConfigFromSeed does, or B would run with a different key from the
  // one pinned in the URIs.
  static std::string SeedHex(uint8_t byte) {
    std::array<uint8_t, 32> s;
    s.fill(byte);
    return HexEncode(s);
  }
  // Without a query the URI pins B's real key; a given query replaces that pin entirely. The test
  // parameter is both the scheme and the choice of port, so "tls" leads to 7102.
  std::string UriToB(const std::string& via, const std::string& query = "") const {
    const uint16_t port = GetParam() == "tls" ? kTlsPort : GetParam() == "quic" ? kQuicPort : kTcpPort;
    std::string q = query.empty() ? "key=" + HexEncode(b_key_) : query;
    return GetParam() + "://" + via + ":" + std::to_string(port) + "?" + q;
  }
  void StartAC() {
    a_ = NodeIn(*a_ns_, kSeedA, {UriToB("10.210.1.2")});
    c_ = NodeIn(*c_ns_, kSeedC, {UriToB("10.210.2.2")});
    ASSERT_TRUE(a_ && c_);
    // The reader is built in place because its mutex and thread keep it from being moved, and a
    // list keeps its address stable when the second one is added.
    ra_ = &readers_.emplace_back(a_->Pipe());
    rc_ = &readers_.emplace_back(c_->Pipe());
    // A and C dial out, so their links to B are found among the outbound peers.
    ASSERT_TRUE(WaitUntil([&] { return PeerUp(*a_, false) && PeerUp(*c_, false); }, 15s))
        << FindPeer(*a_, false)->last_error << " / " << FindPeer(*c_, false)->last_error;
  }
  void ExpectBothWays(const char* when) {
    auto there = Deliver(*a_, *c_, *rc_, 30s);
    ASSERT_TRUE(there) << "A to C " << when;
    auto back = Deliver(*c_, *a_, *ra_, 30s);
    ASSERT_TRUE(back) << "C to A " << when;
    std::printf("[%s] %s: A to C in %lld ms, C to A in %lld ms\n", GetParam().c_str(), when,
                static_cast<long long>(there->count()), static_cast<long long>(back->count()));
  }

  std::unique_ptr<Netns> a_ns_, b_ns_, c_ns_;
  std::string log_;
  int b_pid_ = -1;
  PublicKey b_key_{};
  std::unique_ptr<Core> a_, c_, d_;
  std::list<PipeReader> readers_;
  PipeReader* ra_ = nullptr;
  PipeReader* rc_ = nullptr;
};

TEST_P(YggChainTest, AReachesCThroughBAndResumesAfterTheLinkIsCut) {
  StartAC();
  ExpectBothWays("first contact");

  // Cut A's only link and keep traffic flowing so that A notices.
  ASSERT_EQ(a_ns_->Exec({"ip", "link", "set", "va", "down"}), 0);
  const auto cut = std::chrono::steady_clock::now();
  // The predicate sends a packet on each poll, so the dead link has unanswered traffic throughout
  // the wait.
  EXPECT_TRUE(WaitUntil(
      [&] {
        (void)a_->Pipe()->Write(Ipv6Packet(a_->address(), c_->address(), 100));
        return !PeerUp(*a_, false);
      },
      20s));
  std::printf("[%s] A saw the link down after %.1f s\n", GetParam().c_str(),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - cut).count());
  // Long enough for the redial back-off to grow past the outage (2 s, 4 s, then 8 s).
  std::this_thread::sleep_for(8s);
  ASSERT_EQ(a_ns_->Exec({"ip", "link", "set", "va", "up"}), 0);
  // The clock starts when the link returns, so the printed time includes what is left of the
  // redial back-off.
  const auto restored = std::chrono::steady_clock::now();
  auto resumed = Deliver(*a_, *c_, *rc_, kResumeBound);
  ASSERT_TRUE(resumed) << "traffic did not resume: " << FindPeer(*a_, false)->last_error;
  std::printf("[%s] traffic A to C resumed %.1f s after the link was restored\n", GetParam().c_str(),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - restored).count());
  ExpectBothWays("after the cut");
}

TEST_P(YggChainTest, TrafficResumesAfterTheMiddlePeerRestarts) {
  StartAC();
  ExpectBothWays("first contact");
  StopB();
  // Both ends must have noticed the loss before B returns; otherwise the test could go on with
  // links that had not yet been dropped.
  ASSERT_TRUE(WaitUntil([&] { return !PeerUp(*a_, false) && !PeerUp(*c_, false); }, 10s));
  // B comes back with the same seed and ports, so the keys pinned by A and C still match and they
  // can redial the same URIs.
  StartB();
  const auto restarted = std::chrono::steady_clock::now();
  auto resumed = Deliver(*a_, *c_, *rc_, kResumeBound);
  ASSERT_TRUE(resumed) << "traffic did not resume";
  std::printf("[%s] traffic A to C resumed %.1f s after B restarted\n", GetParam().c_str(),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - restarted).count());
  ExpectBothWays("after the restart");
}

TEST_P(YggChainTest, WrongPinnedKeyIsRefused) {
  PublicKey wrong = b_key_;
  // Inverts all bits of the first byte, so the pinned key is sure to differ from B's.
  wrong[0] ^= 0xff;
  // D has a seed of its own, so a search for its key in B's log cannot match A or C.
  d_ = NodeIn(*a_ns_, 0x44, {UriToB("10.210.1.2", "key=" + HexEncode(wrong))});
  ASSERT_TRUE(d_);
  // Waits for the refusal itself. Before the first dial, zero connects and a link that is down
  // would hold anyway and prove nothing.
  ASSERT_TRUE(
      WaitUntil([&] { return FindPeer(*d_, false)->last_error.find("pinned") != std::string::npos; }, 15s));
  EXPECT_EQ(FindPeer(*d_, false)->connects, 0u);
  EXPECT_FALSE(PeerUp(*d_, false));
  // B never handed D's link to its network layer: its log shows no link up for D's key.
  EXPECT_EQ(ReadFile(log_).find(HexEncode(d_->public_key())), std::string::npos);
}

// Each fixture test runs once per carrier, giving nine runs from three tests.
INSTANTIATE_TEST_SUITE_P(Carriers, YggChainTest, ::testing::Values("tcp", "tls", "quic"));

// B with a kernel TUN: the kernel answers A's echo requests, and B's own ping6 reaches C.
TEST(YggChainTunTest, KernelTunOnTheTestPeer) {
  if (auto why = NetnsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  if (access(PeerTool().c_str(), X_OK) != 0) GTEST_SKIP() << "ygg-peer was not built";
  if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
  Netns a_ns("ta"), b_ns("tb");
  ASSERT_TRUE(Netns::Link(a_ns, "va", "10.211.1.1/24", b_ns, "vb", "10.211.1.2/24"));
  const std::string log = "/tmp/qv-ygg-peer-" + std::to_string(getpid()) + "-tun.log";
  std::array<uint8_t, 32> seed_b;
  seed_b.fill(kSeedB);
  b_ns.Spawn({PeerTool(), "--seed", HexEncode(seed_b), "--listen", "tcp://0.0.0.0:7201", "--tun", "ygg0"},
             log);
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(log).find("ready") != std::string::npos; }, 10s))
      << ReadFile(log);
  const PublicKey b_key = PublicKeyOf(ConfigFromSeed(kSeedB).private_key);

  // The URI carries no key, so this link is made without pinning B.
  auto a = NodeIn(a_ns, kSeedA, {"tcp://10.211.1.2:7201"});
  ASSERT_TRUE(a);
  // Raised on the reader thread and polled on the test thread, hence atomic.
  std::atomic<int> echo_replies{0};
  std::atomic<bool> stop{false};
  auto pipe = a->Pipe();
  // A answers echo requests itself (for B's ping6) and counts replies to its own.
  std::thread reader([&] {
    std::vector<uint8_t> buf(70000);
    while (!stop) {
      auto n = pipe->Read(buf);
      if (!n) return;
      // 48 bytes are the 40-byte IPv6 header plus the 8-byte ICMPv6 echo header. The length test
      // comes first so that leftovers of an earlier, longer packet in the buffer are not taken for
      // a type. Next header 58 is ICMPv6, type 129 an echo reply and 128 a request.
      if (*n >= 48 && buf[6] == 58 && buf[40] == 129) ++echo_replies;
      if (*n >= 48 && buf[6] == 58 && buf[40] == 128) {
        std::vector<uint8_t> p(buf.begin(), buf.begin() + *n);
        // Swaps source (bytes 8 to 23) and destination (24 to 39) to send the packet back.
        // Identifier, sequence and data stay as they came, because ping matches replies by them.
        std::swap_ranges(p.begin() + 8, p.begin() + 24, p.begin() + 24);
        p[40] = 129;
        // The checksum covers its own field, so the field must be zero while the sum is computed.
        // A new sum is needed because the type has changed.
        p[42] = p[43] = 0;
        uint16_t sum = Icmpv6Checksum(std::span<const uint8_t, 16>(p.data() + 8, 16),
                                      std::span<const uint8_t, 16>(p.data() + 24, 16),
                                      std::span<const uint8_t>(p.data() + 40, p.size() - 40));
        p[42] = static_cast<uint8_t>(sum >> 8);
        p[43] = static_cast<uint8_t>(sum);
        (void)pipe->Write(p);
      }
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return PeerUp(*a, false); }, 15s));

  // Echo requests from A to B's address, answered by B's kernel through its TUN.
  const Address b_addr = AddrForKey(b_key);
  EXPECT_TRUE(WaitUntil(
      [&] {
        // 16 payload bytes hold the echo header and 8 bytes of data. The zero fill leaves the
        // sequence number and the checksum field at 0, so nothing has to be cleared before
        // summing.
        auto req = Ipv6Packet(a->address(), b_addr, 16, 0);
        req[6] = 58;
        req[40] = 128;
        req[41] = 0;
        req[44] = 0x12;
        req[45] = 0x34;
        uint16_t sum = Icmpv6Checksum(std::span<const uint8_t, 16>(req.data() + 8, 16),
                                      std::span<const uint8_t, 16>(req.data() + 24, 16),
                                      std::span<const uint8_t>(req.data() + 40, req.size() - 40));
        req[42] = static_cast<uint8_t>(sum >> 8);
        req[43] = static_cast<uint8_t>(sum);
        (void)pipe->Write(req);
        // Gives the reply time to reach the reader thread before the count is checked; if none has
        // come, the next poll sends a new request.
        std::this_thread::sleep_for(200ms);
        return echo_replies.load() > 0;
      },
      20s));

  // ping6 from B's namespace to A's overlay address, through the TUN and both nodes.
  char text[INET6_ADDRSTRLEN];
  const Address a_addr = a->address();
  inet_ntop(AF_INET6, a_addr.data(), text, sizeof text);
  std::string out;
  // ping exits with 0 if at least one reply came back. The reader thread has to be running still,
  // since it is what answers.
  EXPECT_EQ(b_ns.Exec({"ping", "-6", "-c", "3", "-i", "0.3", "-W", "3", text}, &out), 0) << out;
  std::string addr_out;
  b_ns.Exec({"ip", "-6", "addr", "show", "dev", "ygg0"}, &addr_out);
  // The TUN address must carry a /7 prefix, so that B's kernel routes the whole overlay range into
  // the device.
  EXPECT_NE(addr_out.find("/7 scope global"), std::string::npos) << addr_out;

  // The flag alone cannot wake a reader blocked in Read, so the node is stopped before the join.
  stop = true;
  a->Stop();
  reader.join();
  unlink(log.c_str());
}

}  // namespace
}  // namespace quorval::ygg
