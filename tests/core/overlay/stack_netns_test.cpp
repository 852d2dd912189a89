// SPDX-License-Identifier: GPL-3.0-or-later
// The packet stack against Linux as the real peer: a kernel TUN holding 200::1/7
// inside a network namespace stands in for the overlay, and the stack (200::2)
// reads and writes that TUN as its packet pipe.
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
#include <random>
#include <thread>

#include "core/overlay/stack.h"
#include "tests/core/overlay/pipes.h"
#include "tests/netns/netns.h"

namespace quorval::overlay {
namespace {

using namespace std::chrono_literals;
using testing::Addr6;
using testing::FailingPipe;
using testing::TunPipe;

constexpr const char* kTun = "qvovl0";
const IPv6Addr kStackIP = Addr6("200::2");

// A kernel socket in the namespace, closed on scope exit.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

sockaddr_in6 sockAddr(const char* ip, uint16_t port) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  inet_pton(AF_INET6, ip, &a.sin6_addr);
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
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = send(fd, data.data() + off, std::min<size_t>(data.size() - off, 100000), MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += n;
  }
  return true;
}

std::vector<uint8_t> readToEOF(int fd) {
  std::vector<uint8_t> out;
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.insert(out.end(), buf, buf + n);
  }
}

// Waits up to `wait` for fd to become readable.
bool readable(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, static_cast<int>(wait.count())) == 1;
}

class StackNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = quorval::testing::NetnsUnavailableReason();
    if (!why.empty()) GTEST_SKIP() << why;
    if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun on this host";
    ns_ = std::make_unique<quorval::testing::Netns>("ovl");
    ASSERT_TRUE(ns_->ok());
    home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(home_, 0);
    ASSERT_TRUE(ns_->EnterThisThread());
    openTun();
  }

  void TearDown() override {
    if (stack_) stack_->Close();
    stack_.reset();
    tun_.reset();
    if (home_ >= 0) {
      setns(home_, CLONE_NEWNET);
      close(home_);
    }
    ns_.reset();
  }

  // The TUN goes away with its descriptor, so each round opens it anew.
  void openTun() {
    tun_.reset();
    auto tun = TunPipe::Open(kTun);
    ASSERT_TRUE(tun) << tun.error().text();
    tun_ = *tun;
    ASSERT_EQ(ns_->Exec({"ip", "-6", "addr", "add", "200::1/7", "dev", kTun, "nodad"}), 0);
    ASSERT_EQ(ns_->Exec({"ip", "link", "set", kTun, "up"}), 0);
  }

  void startStack(std::shared_ptr<ygg::PacketPipe> pipe, const IPv6Addr& ip = kStackIP) {
    auto s = Stack::New(std::move(pipe), ip);
    ASSERT_TRUE(s) << s.error().text();
    stack_ = std::move(*s);
  }

  // A kernel TCP listener on 200::1.
  int listenTCP() {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto a = sockAddr("200::1", 0);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
    EXPECT_EQ(listen(fd, 4), 0);
    return fd;
  }

  std::unique_ptr<StreamConn> dial(uint16_t port) {
    auto ctx = Context::WithTimeout(Context::Background(), 10s);
    auto conn = stack_->Dial(ctx, "tcp", "[200::1]:" + std::to_string(port));
    EXPECT_TRUE(conn) << conn.error().text();
    return conn ? std::move(*conn) : nullptr;
  }

  std::unique_ptr<quorval::testing::Netns> ns_;
  int home_ = -1;
  std::shared_ptr<TunPipe> tun_;
  std::unique_ptr<Stack> stack_;
};

TEST_F(StackNetns, DialMovesMegabytesBothWaysIntact) {
  startStack(tun_);
  Fd listener(listenTCP());
  uint16_t port = localPort(listener.fd);
  const auto up = randomBytes(4 << 20, 1);    // stack → kernel
  const auto down = randomBytes(3 << 20, 2);  // kernel → stack

  std::vector<uint8_t> server_got;
  std::string peer;
  std::thread server([&] {
    sockaddr_in6 from{};
    socklen_t len = sizeof from;
    Fd c(accept(listener.fd, reinterpret_cast<sockaddr*>(&from), &len));
    char text[INET6_ADDRSTRLEN];
    peer = inet_ntop(AF_INET6, &from.sin6_addr, text, sizeof text);
    std::thread writer([&] {
      EXPECT_TRUE(writeAll(c.fd, down));
      shutdown(c.fd, SHUT_WR);
    });
    server_got = readToEOF(c.fd);
    writer.join();
  });

  auto conn = dial(port);
  ASSERT_TRUE(conn);
  int fd = conn->fd();
  std::thread writer([&] {
    EXPECT_TRUE(writeAll(fd, up));
    shutdown(fd, SHUT_WR);  // becomes a FIN on the overlay connection
  });
  auto client_got = readToEOF(fd);
  writer.join();
  server.join();

  EXPECT_EQ(peer, "200::2");
  EXPECT_EQ(server_got.size(), up.size());
  EXPECT_TRUE(server_got == up) << "stack → kernel stream corrupted";
  EXPECT_EQ(client_got.size(), down.size());
  EXPECT_TRUE(client_got == down) << "kernel → stack stream corrupted";
  conn->Close();
  conn->Close();
  EXPECT_EQ(stack_->Diagnostics().find("error=") + 6, stack_->Diagnostics().size());
}

TEST_F(StackNetns, UnansweredSynEndsAtTheDeadline) {
  startStack(tun_);
  auto ctx = Context::WithTimeout(Context::Background(), 400ms);
  auto start = std::chrono::steady_clock::now();
  auto conn = stack_->Dial(ctx, "tcp", "[200::99]:22");  // the kernel does not forward: no answer
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().Is(ErrorKind::kDeadlineExceeded)) << conn.error().text();
  EXPECT_GE(took, 350ms);
  EXPECT_LT(took, 3s);
}

TEST_F(StackNetns, ClosedPortIsRefused) {
  startStack(tun_);
  Fd listener(listenTCP());
  uint16_t port = localPort(listener.fd);
  listener.~Fd();
  listener.fd = -1;
  auto ctx = Context::WithTimeout(Context::Background(), 5s);
  auto conn = stack_->Dial(ctx, "tcp", "[200::1]:" + std::to_string(port));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().text(), "dial tcp [200::1]:" + std::to_string(port) + ": connection refused");
}

TEST_F(StackNetns, UdpBothWaysThroughListenUDP) {
  startStack(tun_);
  auto sock = stack_->ListenUDP(0);
  ASSERT_TRUE(sock) << sock.error().text();
  uint16_t our_port = (*sock)->LocalAddr().port;
  ASSERT_NE(our_port, 0);

  Fd kernel(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  auto ka = sockAddr("200::1", 0);
  ASSERT_EQ(bind(kernel.fd, reinterpret_cast<sockaddr*>(&ka), sizeof ka), 0);
  uint16_t kernel_port = localPort(kernel.fd);

  for (size_t size : {1, 1280, 1452, 4000}) {
    SCOPED_TRACE(size);
    auto d = randomBytes(size, static_cast<unsigned>(size));
    // stack → kernel
    ASSERT_TRUE((*sock)->WriteTo(d, {Addr6("200::1"), false, kernel_port}));
    ASSERT_TRUE(readable(kernel.fd, 5s));
    std::vector<uint8_t> buf(65536);
    sockaddr_in6 from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(kernel.fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    ASSERT_EQ(n, static_cast<ssize_t>(size));
    EXPECT_TRUE(std::equal(d.begin(), d.end(), buf.begin()));
    EXPECT_EQ(std::memcmp(&from.sin6_addr, kStackIP.data(), 16), 0);
    EXPECT_EQ(ntohs(from.sin6_port), our_port);
    // kernel → stack
    auto to = sockAddr("200::2", our_port);
    ASSERT_EQ(sendto(kernel.fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(size));
    PacketSocket::Addr src;
    auto got = (*sock)->ReadFrom(buf, src);
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_EQ(*got, size);
    EXPECT_TRUE(std::equal(d.begin(), d.end(), buf.begin()));
    EXPECT_EQ(src.ip, Addr6("200::1"));
    EXPECT_EQ(src.port, kernel_port);
  }
}

TEST_F(StackNetns, FailedReadShowsInDiagnosticsWhileOutboundContinues) {
  startStack(std::make_shared<FailingPipe>(tun_, 0, "tun went away"));
  for (int i = 0; i < 500 && stack_->Diagnostics() == "packets in=0 out=0; error="; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(stack_->Diagnostics(), "packets in=0 out=0; error=read: tun went away");

  auto sock = stack_->ListenUDP(0);
  ASSERT_TRUE(sock);
  Fd kernel(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  auto ka = sockAddr("200::1", 0);
  ASSERT_EQ(bind(kernel.fd, reinterpret_cast<sockaddr*>(&ka), sizeof ka), 0);
  std::vector<uint8_t> d(100, 1);
  ASSERT_TRUE((*sock)->WriteTo(d, {Addr6("200::1"), false, localPort(kernel.fd)}));
  ASSERT_TRUE(readable(kernel.fd, 5s)) << "outbound stopped with the inbound pump";
  for (int i = 0; i < 500 && stack_->Diagnostics() != "packets in=0 out=1; error=read: tun went away"; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(stack_->Diagnostics(), "packets in=0 out=1; error=read: tun went away");
}

TEST_F(StackNetns, CloseTwiceClosesOnceAndRecordsNoError) {
  startStack(tun_);
  Fd listener(listenTCP());
  auto conn = dial(localPort(listener.fd));
  ASSERT_TRUE(conn);
  Fd accepted(accept(listener.fd, nullptr, nullptr));
  std::string before = stack_->Diagnostics();
  stack_->Close();
  stack_->Close();
  std::string after = stack_->Diagnostics();
  EXPECT_EQ(after.substr(after.find("error=")), "error=");
  // The open connection ended with the stack: its descriptor reads EOF.
  ASSERT_TRUE(readable(conn->fd(), 5s));
  char c;
  EXPECT_EQ(read(conn->fd(), &c, 1), 0);
  conn->Close();
}

TEST_F(StackNetns, ConnectionCloseSendsFinAndPeerResetReachesTheUser) {
  startStack(tun_);
  Fd listener(listenTCP());
  auto conn = dial(localPort(listener.fd));
  ASSERT_TRUE(conn);
  {
    Fd accepted(accept(listener.fd, nullptr, nullptr));
    ASSERT_TRUE(writeAll(conn->fd(), {'h', 'i'}));
    conn->Close();
    std::vector<uint8_t> got = readToEOF(accepted.fd);  // ends with our FIN
    EXPECT_EQ(got, (std::vector<uint8_t>{'h', 'i'}));
  }
  auto second = dial(localPort(listener.fd));
  ASSERT_TRUE(second);
  {
    Fd accepted(accept(listener.fd, nullptr, nullptr));
    linger lg{1, 0};
    setsockopt(accepted.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);  // close sends RST
  }
  ASSERT_TRUE(readable(second->fd(), 5s));
  char c;
  EXPECT_LE(read(second->fd(), &c, 1), 0);
}

TEST_F(StackNetns, UpDownUpAndOneStackAtATime) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    if (round > 0) openTun();
    startStack(tun_, round == 1 ? Addr6("200::3") : kStackIP);
    auto second = Stack::New(std::make_shared<testing::MemPipe>(), Addr6("200::4"));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), "CreateNIC: duplicate nic id");

    Fd listener(listenTCP());
    auto conn = dial(localPort(listener.fd));
    ASSERT_TRUE(conn);
    Fd accepted(accept(listener.fd, nullptr, nullptr));
    ASSERT_TRUE(writeAll(accepted.fd, {'o', 'k'}));
    shutdown(accepted.fd, SHUT_WR);
    EXPECT_EQ(readToEOF(conn->fd()), (std::vector<uint8_t>{'o', 'k'}));
    stack_->Close();
    stack_.reset();
  }
}

}  // namespace
}  // namespace quorval::overlay
