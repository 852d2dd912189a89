// SPDX-License-Identifier: GPL-3.0-or-later
// The session with its real parts: an overlay node (peering towards a loopback
// port where nobody listens), our WireGuard device and the TUN adapter over a
// socket pair that stands in for the TUN file.
#include "core/engine/session.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <sstream>

#include "core/engine/diagnostics.h"
#include "lib/base/hex.h"
#include "lib/base/random.h"
#include "lib/ygg/address.h"
#include "lib/ygg/core.h"

namespace quorval::engine {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

profile::Profile TestProfile() {
  auto client = profile::NewKey();
  auto server = profile::NewKey();
  profile::Profile p;
  p.version = 1;
  p.id = profile::NewID();
  p.name = "test";
  p.server_ygg = "200:1234::1";
  p.port = 51840;
  p.address = "10.89.0.2/32";
  p.server_address = "10.89.0.1";
  p.private_key = client->private_key;
  p.server_public_key = server->public_key;
  p.preshared_key = profile::RandomKey();
  p.dns = "10.89.0.1";
  p.mtu = 1200;
  p.peers = std::vector<std::string>{"tcp://127.0.0.1:1"};
  return p;
}

std::string Seed() {
  std::vector<uint8_t> b(32);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
  return HexEncode(b);
}

// One end of a packet socket pair as a TUN file; the other end stays with the test.
struct FakeTun {
  int theirs = -1;
  rawtun::File file;
  FakeTun() {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    file = rawtun::File(sv[0], "faketun");
    theirs = sv[1];
  }
  ~FakeTun() {
    if (theirs >= 0) close(theirs);
  }
  // True when our end was closed: the other end reads end-of-file.
  bool Closed(std::chrono::milliseconds wait = 2000ms) const {
    pollfd p{theirs, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char b;
    return recv(theirs, &b, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
  }
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

TEST(EngineSession, NewChecksProfileFirst) {
  auto p = TestProfile();
  p.mtu = 575;
  auto s = Session::New("zz", p);  // bad seed too: the profile's message wins
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "неверный MTU");
}

TEST(EngineSession, NewRejectsSeedThatIsNot32HexBytes) {
  std::string good = Seed();
  std::string upper_g = good;
  upper_g[10] = 'g';
  const std::string cases[] = {
      "",      good.substr(0, 63),   good.substr(0, 62),        good + "00",
      upper_g, " " + good.substr(1), good.substr(0, 62) + "0x",
  };
  for (const auto& seed : cases) {
    auto s = Session::New(seed, TestProfile());
    ASSERT_FALSE(s) << seed;
    EXPECT_EQ(s.error().text(), "неверная идентичность узла") << seed;
  }
}

TEST(EngineSession, UpperCaseSeedGivesTheSameAddress) {
  std::string lower = Seed();
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // One node at a time: the process has one packet stack.
  std::string first, second;
  {
    auto a = Session::New(lower, TestProfile());
    ASSERT_TRUE(a) << a.error().text();
    first = Lines((*a)->Diagnostics())[0];
  }
  {
    auto b = Session::New(upper, TestProfile());
    ASSERT_TRUE(b) << b.error().text();
    second = Lines((*b)->Diagnostics())[0];
  }
  EXPECT_EQ(first, second);
  // The node's identity comes from the seed: its address follows the address rule.
  auto seed = HexDecode(lower);
  ASSERT_TRUE(seed && seed->size() == 32);
  auto key = ygg::PublicKeyOf(ygg::ExpandSeed(std::span<const uint8_t, 32>(seed->data(), 32)));
  EXPECT_EQ(first, "Ygg IP: " + IPv6Text(ygg::AddrForKey(key)));
}

TEST(EngineSession, DiagnosticsBeforeStart) {
  auto s = Session::New(Seed(), TestProfile());
  ASSERT_TRUE(s) << s.error().text();
  std::string d = (*s)->Diagnostics();
  auto lines = Lines(d);
  ASSERT_EQ(lines.size(), 3u) << d;
  ASSERT_TRUE(lines[0].starts_with("Ygg IP: 2") || lines[0].starts_with("Ygg IP: 3")) << d;
  EXPECT_EQ(lines[1], "WireGuard handshake=0; sent=0 received=0");
  EXPECT_TRUE(lines[2].starts_with("packets in=")) << d;
  EXPECT_EQ(d.back(), '\n') << "nothing after the stack line";
  EXPECT_TRUE((*s)->Stats().empty());
}

// The profile check lets these options through (stored profiles rely on it); the node skips
// the one peer and the diagnostics say which and why.
TEST(EngineSession, UnusablePeerOptionsAreSkippedAndShown) {
  for (std::string bad :
       std::vector<std::string>{"tcp://127.0.0.1:2?key=zz", "tcp://127.0.0.1:2?priority=999",
                                "tls://127.0.0.1:2?password=" + std::string(65, 'p')}) {
    SCOPED_TRACE(bad);
    profile::Profile p = TestProfile();
    p.peers->push_back(bad);
    ASSERT_TRUE(p.Validate());
    auto s = Session::New(Seed(), p);
    ASSERT_TRUE(s) << s.error().text();
    const std::string d = (*s)->Diagnostics();
    const std::string shown = bad.substr(0, bad.find('?'));
    EXPECT_NE(d.find("Yggdrasil peer skipped: " + shown + ": "), std::string::npos) << d;
    EXPECT_EQ(d.find("ppppp"), std::string::npos) << "the password stays out";

    p.peers = std::vector<std::string>{bad};
    auto none = Session::New(Seed(), p);
    ASSERT_FALSE(none);
    EXPECT_NE(none.error().text().find(shown), std::string::npos) << none.error().text();
  }
}

TEST(EngineSession, CloseBeforeStartRefusesStartAndClosesItsFile) {
  auto s = Session::New(Seed(), TestProfile());
  ASSERT_TRUE(s) << s.error().text();
  (*s)->Close();
  (*s)->Close();  // second call does nothing
  FakeTun tun;
  auto st = (*s)->Start(std::move(tun.file));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "сеанс остановлен или уже запущен");
  EXPECT_TRUE(tun.Closed());

  auto t0 = Clock::now();
  auto probe = (*s)->Probe();
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error().text(), "WireGuard не установил handshake: context canceled");
  EXPECT_TRUE(probe.error().Is(ErrorKind::kCanceled));
  EXPECT_LT(Clock::now() - t0, 100ms);
  // Diagnostics still work on a closed session.
  EXPECT_EQ(Lines((*s)->Diagnostics())[1], "WireGuard handshake=0; sent=0 received=0");
}

TEST(EngineSession, SecondStartIsRefusedAndLeavesTheFirstAlone) {
  auto s = Session::New(Seed(), TestProfile());
  ASSERT_TRUE(s) << s.error().text();
  FakeTun first, second;
  auto st = (*s)->Start(std::move(first.file));
  ASSERT_TRUE(st) << st.error().text();
  StatsMap stats = (*s)->Stats();
  EXPECT_TRUE(stats.contains("tx_bytes") && stats.contains("rx_bytes") &&
              stats.contains("last_handshake_time_sec"));
  EXPECT_EQ(StatOf(stats, kLastHandshake), 0);

  st = (*s)->Start(std::move(second.file));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "сеанс остановлен или уже запущен");
  EXPECT_TRUE(second.Closed());
  EXPECT_FALSE(first.Closed(100ms)) << "the running device's file must stay open";

  (*s)->Close();
  EXPECT_TRUE(first.Closed()) << "Close closes the device and its TUN file";
  EXPECT_TRUE((*s)->Stats().empty());
}

TEST(EngineSession, ProbeEndsAtTheDeadline) {
  SessionOptions opts;
  opts.probe.timeout = 600ms;
  auto s = Session::New(Seed(), TestProfile(), opts);
  ASSERT_TRUE(s) << s.error().text();
  FakeTun tun;
  ASSERT_TRUE((*s)->Start(std::move(tun.file)));
  auto t0 = Clock::now();
  auto probe = (*s)->Probe();
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error().text(), "WireGuard не установил handshake: context deadline exceeded");
  EXPECT_TRUE(probe.error().Is(ErrorKind::kDeadlineExceeded));
  EXPECT_GE(Clock::now() - t0, 550ms);
}

TEST(EngineSession, CloseFromAnotherThreadWakesProbeAtOnce) {
  auto s = Session::New(Seed(), TestProfile());
  ASSERT_TRUE(s) << s.error().text();
  FakeTun tun;
  ASSERT_TRUE((*s)->Start(std::move(tun.file)));
  auto probe = std::async(std::launch::async, [&] { return (*s)->Probe(); });
  EXPECT_EQ(probe.wait_for(300ms), std::future_status::timeout);
  auto t0 = Clock::now();
  std::thread closer([&] { (*s)->Close(); });
  ASSERT_EQ(probe.wait_for(5s), std::future_status::ready);
  EXPECT_LT(Clock::now() - t0, 1s);
  closer.join();
  auto st = probe.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "WireGuard не установил handshake: context canceled");
  EXPECT_TRUE(tun.Closed());
}

TEST(EngineSession, DeviceErrorsFollowTheStackLine) {
  auto s = Session::New(Seed(), TestProfile());
  ASSERT_TRUE(s) << s.error().text();
  FakeTun tun;
  ASSERT_TRUE((*s)->Start(std::move(tun.file)));
  // The TUN file fails under the running device: it reports that through its logger.
  close(std::exchange(tun.theirs, -1));
  std::vector<std::string> lines;
  for (int i = 0; i < 200 && lines.size() < 4; ++i) {
    std::this_thread::sleep_for(10ms);
    lines = Lines((*s)->Diagnostics());
  }
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[2].starts_with("packets in="));
  EXPECT_EQ(lines[3], "Failed to read packet from TUN device: EOF");
}

TEST(EngineSession, StartRacingCloseNeverLeavesTheFileOpen) {
  // Whichever comes first, the file ends closed: Close waits for a running Start and
  // closes what it made, or Start finds the session closed and closes its file.
  for (int round = 0; round < 8; ++round) {
    auto s = Session::New(Seed(), TestProfile());
    ASSERT_TRUE(s) << s.error().text();
    FakeTun tun;
    std::thread starter([&] { (void)(*s)->Start(std::move(tun.file)); });
    std::thread closer([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(round * 300));
      (*s)->Close();
    });
    starter.join();
    closer.join();
    EXPECT_TRUE(tun.Closed()) << "round " << round;
    EXPECT_TRUE((*s)->Stats().empty());
  }
}

TEST(EngineSession, ConcurrentCloseCallsAndDiagnostics) {
  for (int round = 0; round < 5; ++round) {
    auto s = Session::New(Seed(), TestProfile());
    ASSERT_TRUE(s) << s.error().text();
    FakeTun tun;
    ASSERT_TRUE((*s)->Start(std::move(tun.file)));
    std::vector<std::thread> ts;
    for (int i = 0; i < 3; ++i) ts.emplace_back([&] { (*s)->Close(); });
    ts.emplace_back([&] {
      for (int i = 0; i < 20; ++i) (void)(*s)->Diagnostics();
    });
    for (auto& t : ts) t.join();
    EXPECT_TRUE(tun.Closed());
  }
}

}  // namespace
}  // namespace quorval::engine
