// SPDX-License-Identifier: GPL-3.0-or-later
// Our node against a second node in another process: the listening test peer
// (tests/tools/ygg-peer) bridges its packet pipe to a kernel TUN, so the Linux
// stack behind it answers our TCP and UDP across the Yggdrasil link.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "core/overlay/node.h"
#include "tests/netns/netns.h"

namespace quorval::overlay {
namespace {

using namespace std::chrono_literals;

const std::string kPeerTool = QUORVAL_BINARY_DIR "/tests/tools/ygg-peer/ygg-peer";

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

sockaddr_in6 sockAddr(const std::string& ip, uint16_t port) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  inet_pton(AF_INET6, ip.c_str(), &a.sin6_addr);
  return a;
}

uint16_t localPort(int fd) {
  sockaddr_in6 a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin6_port);
}

std::vector<uint8_t> randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(gen());
  return v;
}

bool writeAll(int fd, const std::vector<uint8_t>& data) {
  for (size_t off = 0; off < data.size();) {
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += n;
  }
  return true;
}

// A stalled transfer fails the test with its diagnostics instead of hanging it.
void limitBlocking(int fd) {
  timeval limit{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

std::vector<uint8_t> readToEOF(int fd) {
  std::vector<uint8_t> out;
  uint8_t buf[65536];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.insert(out.end(), buf, buf + n);
  return out;
}

class NodeNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = quorval::testing::NetnsUnavailableReason();
    if (!why.empty()) GTEST_SKIP() << why;
    if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun on this host";
    if (access(kPeerTool.c_str(), X_OK) != 0) GTEST_SKIP() << "ygg-peer is not built";
    ns_ = std::make_unique<quorval::testing::Netns>("ovlnode");
    ASSERT_TRUE(ns_->ok());
    home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(ns_->EnterThisThread());
    log_ = "/tmp/" + ns_->name() + "-peer.log";
    ASSERT_GT(ns_->Spawn({kPeerTool, "--listen", "tcp://127.0.0.1:0", "--tun", "qvpeer0"}, log_), 0);
    ASSERT_TRUE(waitForPeer()) << "ygg-peer did not come up; its log:\n" << readLog();
  }

  void TearDown() override {
    if (home_ >= 0) {
      setns(home_, CLONE_NEWNET);
      close(home_);
    }
    ns_.reset();
    if (!log_.empty()) unlink(log_.c_str());
  }

  std::string readLog() {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  bool waitForPeer() {
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
      std::istringstream lines(readLog());
      bool ready = false;
      for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string key;
        words >> key;
        if (key == "address") words >> peer_ip_;
        if (key == "listen") {
          std::string uri, word;
          words >> uri >> word >> peer_port_;
        }
        ready = ready || key == "ready";
      }
      if (ready && !peer_ip_.empty() && peer_port_ != 0) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::vector<std::string> peers() const { return {"tcp://127.0.0.1:" + std::to_string(peer_port_)}; }

  std::unique_ptr<quorval::testing::Netns> ns_;
  int home_ = -1;
  std::string log_;
  std::string peer_ip_;
  uint16_t peer_port_ = 0;
};

TEST_F(NodeNetns, TcpAndUdpAcrossTheOverlay) {
  Fd listener(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto la = sockAddr(peer_ip_, 0);
  ASSERT_EQ(bind(listener.fd, reinterpret_cast<sockaddr*>(&la), sizeof la), 0) << strerror(errno);
  ASSERT_EQ(listen(listener.fd, 1), 0);

  std::vector<uint8_t> seed(32, 0x42);
  auto node = Node::NewNode(seed, peers());
  ASSERT_TRUE(node) << node.error().text();
  char ours[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, (*node)->ip().data(), ours, sizeof ours);

  const auto up = randomBytes(1 << 20, 3), down = randomBytes(1 << 20, 4);
  std::vector<uint8_t> server_got;
  std::string seen_from;
  std::thread server([&] {
    sockaddr_in6 from{};
    socklen_t len = sizeof from;
    Fd c(accept(listener.fd, reinterpret_cast<sockaddr*>(&from), &len));
    limitBlocking(c.fd);
    char text[INET6_ADDRSTRLEN];
    seen_from = inet_ntop(AF_INET6, &from.sin6_addr, text, sizeof text);
    std::thread w([&] {
      writeAll(c.fd, down);
      shutdown(c.fd, SHUT_WR);
    });
    server_got = readToEOF(c.fd);
    w.join();
  });
  // The first SYNs may go out before the link is up; lwIP retransmits them.
  auto ctx = Context::WithTimeout(Context::Background(), 40s);
  auto conn = (*node)->Dial(ctx, "tcp", "[" + peer_ip_ + "]:" + std::to_string(localPort(listener.fd)));
  if (!conn) shutdown(listener.fd, SHUT_RDWR);
  ASSERT_TRUE(conn) << conn.error().text() << "\n" << (*node)->Diagnostics() << "\n" << readLog();
  int fd = (*conn)->fd();
  limitBlocking(fd);
  std::thread w([&] {
    writeAll(fd, up);
    shutdown(fd, SHUT_WR);
  });
  auto client_got = readToEOF(fd);
  w.join();
  server.join();
  EXPECT_EQ(seen_from, ours);
  EXPECT_TRUE(server_got == up) << server_got.size() << " of " << up.size() << " bytes; " << (*node)->Diagnostics();
  EXPECT_TRUE(client_got == down) << client_got.size() << " of " << down.size() << " bytes; "
                                  << (*node)->Diagnostics();

  auto sock = (*node)->ListenUDP(0);
  ASSERT_TRUE(sock);
  Fd kernel(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  auto ka = sockAddr(peer_ip_, 0);
  ASSERT_EQ(bind(kernel.fd, reinterpret_cast<sockaddr*>(&ka), sizeof ka), 0);
  PacketSocket::Addr to{};
  inet_pton(AF_INET6, peer_ip_.c_str(), to.ip.data());
  to.port = localPort(kernel.fd);
  auto d = randomBytes(1280, 5);
  ASSERT_TRUE((*sock)->WriteTo(d, to));
  pollfd p{kernel.fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  std::vector<uint8_t> buf(65536);
  sockaddr_in6 from{};
  socklen_t len = sizeof from;
  ssize_t n = recvfrom(kernel.fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
  ASSERT_EQ(n, 1280);
  EXPECT_TRUE(std::equal(d.begin(), d.end(), buf.begin()));
  ASSERT_EQ(sendto(kernel.fd, buf.data(), 1280, 0, reinterpret_cast<sockaddr*>(&from), len), 1280);
  PacketSocket::Addr src;
  std::vector<uint8_t> back(2048);
  auto got = (*sock)->ReadFrom(back, src);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 1280u);
  EXPECT_TRUE(std::equal(d.begin(), d.end(), back.begin()));
  EXPECT_EQ(src.ip, to.ip);
  EXPECT_EQ(src.port, to.port);
  std::string diag = (*node)->Diagnostics();
  EXPECT_EQ(diag.substr(diag.find("error=")), "error=") << diag;
}

}  // namespace
}  // namespace quorval::overlay
