// SPDX-License-Identifier: GPL-3.0-or-later
// The session end to end, in namespaces: the client's kernel TUN (IFF_TUN |
// IFF_NO_PI) handed to Start; the server plays production — the listening
// overlay peer with its node on a kernel TUN, wireguard-go on 51840, forwarding
// with NAT — and a further namespace stands for the internet.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <regex>
#include <sstream>

#include "lib/base/hex.h"
#include "core/engine/session.h"
#include "core/rawtun/file.h"
#include "tests/tools/server-ns/lab.h"
#include "tests/tools/server-ns/lab_profile.h"

namespace quorval::engine {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Lab;

constexpr int kMtu = 1200;

using InNamespace = testing::ThreadInNetns;

std::string RandomSeed() {
  std::vector<uint8_t> b(32);
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(read(fd, b.data(), b.size()), 32);
  close(fd);
  return HexEncode(b);
}

struct Wg {
  testing::WgKeyPair server = testing::NewWgKeyPair();
  testing::WgKeyPair client = testing::NewWgKeyPair();
  std::string psk = testing::NewPresharedKey();
};

profile::Profile LabProfile(const Lab& lab, const Wg& wg) {
  return testing::LabProfile(lab, "lab", kMtu, wg.client, wg.server, wg.psk);
}

// The client's TUN as the connection run makes it (IFF_TUN | IFF_NO_PI, address, MTU, up).
Result<rawtun::File> ClientTun(Lab& lab, const std::string& name) {
  auto file = rawtun::OpenTun(name);
  if (!file) return file;
  if (!lab.ConfigureClientTun(name, kMtu)) return Fail(lab.error());
  return file;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

struct Counters {
  int64_t handshake = -1, sent = -1, received = -1;
};
Counters Parse(const std::string& diagnostics) {
  Counters c;
  std::smatch m;
  static const std::regex re(R"(WireGuard handshake=(-?\d+); sent=(-?\d+) received=(-?\d+))");
  if (std::regex_search(diagnostics, m, re)) {
    c.handshake = std::stoll(m[1]);
    c.sent = std::stoll(m[2]);
    c.received = std::stoll(m[3]);
  }
  return c;
}

// Sends `bytes` to a listener in the internet namespace, which answers with the count it got.
Result<uint64_t> TcpTransfer(Lab& lab, size_t bytes) {
  std::promise<bool> listening;
  auto server = std::async(std::launch::async, [&]() -> uint64_t {
    InNamespace in(lab.internet());
    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(7070);
    inet_pton(AF_INET, testing::kInternetHost, &a.sin_addr);
    if (!in.ok() || bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ls, 1) != 0) {
      listening.set_value(false);
      close(ls);
      return 0;
    }
    listening.set_value(true);
    timeval tv{30, 0};
    setsockopt(ls, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int c = accept(ls, nullptr, nullptr);
    close(ls);
    if (c < 0) return 0;
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    uint64_t got = 0;
    char buf[65536];
    ssize_t n;
    while ((n = read(c, buf, sizeof buf)) > 0) got += n;
    (void)!write(c, &got, sizeof got);
    close(c);
    return got;
  });
  if (!listening.get_future().get()) return Fail("listener in the internet namespace failed");

  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{30, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(7070);
  inet_pton(AF_INET, testing::kInternetHost, &a.sin_addr);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    server.wait();
    return Fail(Error::FromErrno(errno, "connect"));
  }
  std::vector<char> chunk(32768, 'q');
  size_t sent = 0;
  while (sent < bytes) {
    ssize_t n = write(s, chunk.data(), std::min(chunk.size(), bytes - sent));
    if (n <= 0) break;
    sent += n;
  }
  shutdown(s, SHUT_WR);
  uint64_t echoed = 0;
  ssize_t n = read(s, &echoed, sizeof echoed);
  close(s);
  server.wait();
  if (n != sizeof echoed) return Fail("no answer from the internet namespace");
  return echoed;
}

class SessionNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::NetnsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/net/tun is not available";
    if (testing::ToolPath("ygg-peer").empty()) GTEST_SKIP() << "the overlay test peer is not built";
    lab_ = std::make_unique<Lab>("se");
    ASSERT_TRUE(lab_->ok()) << lab_->error();
    ASSERT_TRUE(lab_->StartOverlayPeer()) << lab_->error();
  }
  std::unique_ptr<Lab> lab_;
  Wg wg_;
};

TEST_F(SessionNetns, TunnelCarriesTrafficToTheInternet) {
  ASSERT_TRUE(lab_->StartServerWireguardGo(wg_.server, wg_.client.public_key, wg_.psk, kMtu))
      << lab_->error();
  InNamespace in(lab_->client());
  ASSERT_TRUE(in.ok());
  auto tun = ClientTun(*lab_, "quorval0");
  ASSERT_TRUE(tun) << tun.error().text();

  auto session = Session::New(RandomSeed(), LabProfile(*lab_, wg_));
  ASSERT_TRUE(session) << session.error().text();
  Session& s = **session;
  auto st = s.Start(std::move(*tun));
  ASSERT_TRUE(st) << st.error().text();
  std::string before = s.Diagnostics();
  auto probe = s.Probe();
  ASSERT_TRUE(probe) << probe.error().text() << "\n" << s.Diagnostics();

  std::string out;
  EXPECT_EQ(lab_->client().Exec({"ping", "-c", "3", "-i", "0.2", "-W", "3", testing::kInternetHost}, &out), 0)
      << out << "\n"
      << s.Diagnostics();
  Counters c1 = Parse(s.Diagnostics());

  constexpr size_t kBytes = 4 << 20;
  auto echoed = TcpTransfer(*lab_, kBytes);
  ASSERT_TRUE(echoed) << echoed.error().text() << "\n" << s.Diagnostics();
  EXPECT_EQ(*echoed, kBytes);

  std::string after = s.Diagnostics();
  auto lines = Lines(after);
  ASSERT_GE(lines.size(), 3u) << after;
  // The overlay address line is the node's own 200::/7 address, the same as before Start.
  EXPECT_EQ(lines[0], Lines(before)[0]);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(Ygg IP: (2|3)[0-9a-f]{2}:[0-9a-f:]+)"))) << lines[0];
  EXPECT_TRUE(lines[2].starts_with("packets in=")) << after;
  Counters c2 = Parse(after);
  EXPECT_GT(c2.handshake, 1600000000) << after;
  EXPECT_GT(c1.sent, 0);
  EXPECT_GT(c1.received, 0);
  EXPECT_GE(c2.sent, c1.sent + static_cast<int64_t>(kBytes)) << "the transfer went through the device";
  EXPECT_GT(c2.received, c1.received);

  // A second Start is refused and closes its own TUN file (its interface goes away).
  auto extra = rawtun::OpenTun("quorval1");
  ASSERT_TRUE(extra) << extra.error().text();
  ASSERT_EQ(lab_->client().Exec({"ip", "link", "show", "dev", "quorval1"}), 0);
  st = s.Start(std::move(*extra));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "сеанс остановлен или уже запущен");
  EXPECT_NE(lab_->client().Exec({"ip", "link", "show", "dev", "quorval1"}), 0) << "quorval1 should be gone";
  EXPECT_EQ(lab_->client().Exec({"ping", "-c", "1", "-W", "3", testing::kInternetHost}, &out), 0)
      << "the running tunnel must be untouched: " << out;

  s.Close();
  EXPECT_NE(lab_->client().Exec({"ip", "link", "show", "dev", "quorval0"}), 0) << "Close closes the TUN file";
}

TEST_F(SessionNetns, CloseDuringProbeFailsItAtOnce) {
  // No WireGuard server: the handshake never comes.
  InNamespace in(lab_->client());
  ASSERT_TRUE(in.ok());
  auto tun = ClientTun(*lab_, "quorval0");
  ASSERT_TRUE(tun) << tun.error().text();
  auto session = Session::New(RandomSeed(), LabProfile(*lab_, wg_));
  ASSERT_TRUE(session) << session.error().text();
  Session& s = **session;
  ASSERT_TRUE(s.Start(std::move(*tun)));
  auto probe = std::async(std::launch::async, [&] { return s.Probe(); });
  EXPECT_EQ(probe.wait_for(1s), std::future_status::timeout);
  auto t0 = Clock::now();
  std::thread closer([&] { s.Close(); });
  ASSERT_EQ(probe.wait_for(5s), std::future_status::ready);
  EXPECT_LT(Clock::now() - t0, 1s);
  closer.join();
  auto st = probe.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "WireGuard не установил handshake: context canceled");
  EXPECT_NE(lab_->client().Exec({"ip", "link", "show", "dev", "quorval0"}), 0);
}

TEST_F(SessionNetns, WrongServerKeyEndsAtTheDeadline) {
  ASSERT_TRUE(lab_->StartServerWireguardGo(wg_.server, wg_.client.public_key, wg_.psk, kMtu))
      << lab_->error();
  InNamespace in(lab_->client());
  ASSERT_TRUE(in.ok());
  auto tun = ClientTun(*lab_, "quorval0");
  ASSERT_TRUE(tun) << tun.error().text();
  auto profile = LabProfile(*lab_, wg_);
  profile.server_public_key = testing::NewWgKeyPair().public_key;  // not the server's
  SessionOptions opts;
  opts.probe.timeout = 6s;
  auto session = Session::New(RandomSeed(), profile, opts);
  ASSERT_TRUE(session) << session.error().text();
  Session& s = **session;
  ASSERT_TRUE(s.Start(std::move(*tun)));
  // Traffic waiting for the tunnel, as applications would send it.
  lab_->client().Spawn({"ping", "-i", "0.5", "-W", "1", testing::kInternetHost});
  auto st = s.Probe();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "WireGuard не установил handshake: context deadline exceeded");
  std::string d = s.Diagnostics();
  EXPECT_EQ(Parse(d).handshake, 0) << d;
  EXPECT_GT(Parse(d).sent, 0) << "handshake initiations were sent: " << d;
  // A server that cannot read our initiations drops them without a word, and a
  // client that hears nothing retries quietly: no device error yet, so the text
  // ends after the stack line.
  auto lines = Lines(d);
  EXPECT_EQ(lines.size(), 3u) << d;
  EXPECT_EQ(d.back(), '\n') << d;

  // The interface vanishing under the running device is an error the device
  // reports; it shows after the stack line.
  ASSERT_EQ(lab_->client().Exec({"ip", "link", "del", "dev", "quorval0"}), 0);
  for (int i = 0; i < 300 && lines.size() < 4; ++i) {
    std::this_thread::sleep_for(10ms);
    d = s.Diagnostics();
    lines = Lines(d);
  }
  ASSERT_GE(lines.size(), 4u) << d;
  EXPECT_TRUE(lines[2].starts_with("packets in=")) << d;
  EXPECT_TRUE(lines[3].starts_with("Failed to read packet from TUN device: ")) << d;
  s.Close();
}

}  // namespace
}  // namespace quorval::engine
