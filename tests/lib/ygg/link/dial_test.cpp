// SPDX-License-Identifier: GPL-3.0-or-later
// The link layer's one dial loop and address lookup, as the TCP and QUIC carriers use them:
// which addresses are skipped, what a failed attempt reports, and that a stopped dial ends.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "lib/ygg/link/conn.h"
#include "lib/ygg/link/quic_endpoint.h"

namespace quorval::ygg {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A loopback TCP port that nobody listens on (bound, then released).
uint16_t ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

TEST(YggDialTest, FailedDialsSayWhy) {
  const uint16_t closed = ClosedPort();
  Context stopped = Context::WithCancel(Context::Background());
  stopped.Cancel();
  struct Case {
    const char* name;
    std::string host;
    Context stop;
    std::string want;  // part of the error text
  } cases[] = {
      {"unspecified address skipped", "0.0.0.0", Context::Background(), "peer has no suitable addresses"},
      {"multicast address skipped", "239.1.2.3", Context::Background(), "peer has no suitable addresses"},
      {"refused", "127.0.0.1", Context::Background(), "dial 127.0.0.1:" + std::to_string(closed)},
      {"stopped before the first try", "127.0.0.1", stopped, Error::Closed().text()},
  };
  for (const auto& c : cases) {
    auto tcp = LinkConn::DialTcp(c.host, closed, {}, 2s, c.stop);
    ASSERT_FALSE(tcp) << c.name;
    EXPECT_THAT(tcp.error().text(), HasSubstr(c.want)) << c.name;
  }
  // The QUIC carrier walks the same addresses: none of these gets a datagram.
  for (const char* host : {"0.0.0.0", "239.1.2.3"}) {
    auto quic = DialQuic(host, closed, {}, nullptr, 2s, Context::Background());
    ASSERT_FALSE(quic) << host;
    EXPECT_THAT(quic.error().text(), HasSubstr("peer has no suitable addresses")) << host;
  }
}

TEST(YggDialTest, ListenerOnATakenPortSaysListen) {
  auto first = LinkListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(first) << first.error().text();
  auto second = LinkListener::Listen("127.0.0.1", (*first)->port());
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().text(), HasSubstr("listen 127.0.0.1:" + std::to_string((*first)->port())));
}

}  // namespace
}  // namespace quorval::ygg
