// SPDX-License-Identifier: GPL-3.0-or-later
#include "lib/ygg/link/conn.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>
#include <vector>

namespace quorval::ygg {
namespace {

using namespace std::chrono_literals;

// Pieces of a write go out whole and in order, also when the socket takes them a
// part at a time: a small send buffer and a slow reader split pieces everywhere.
TEST(LinkConn, WritePartsSendsEveryPieceInOrderThroughAFullSocket) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  int small = 4096;
  ASSERT_EQ(setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  auto conn = LinkConn::FromAccepted(sv[0]);

  std::vector<uint8_t> data(3 << 20);
  randombytes_buf(data.data(), data.size());
  std::vector<std::span<const uint8_t>> parts;
  for (size_t at = 0, size = 0; at < data.size(); at += parts.back().size()) {
    size = size % 1777 + 1;  // 1 to 1777 bytes, more pieces than one sendmsg takes
    parts.push_back(std::span<const uint8_t>(data).subspan(at, std::min(size, data.size() - at)));
  }
  parts.insert(parts.begin() + 10, std::span<const uint8_t>());  // an empty piece is skipped

  auto reading = std::async(std::launch::async, [fd = sv[1], n = data.size()] {
    std::vector<uint8_t> got(n);
    size_t have = 0;
    while (have < n) {
      ssize_t r = read(fd, got.data() + have, std::min<size_t>(n - have, 3000));
      if (r <= 0) break;
      have += static_cast<size_t>(r);
      if (have % 7 == 0) std::this_thread::sleep_for(50us);
    }
    got.resize(have);
    return got;
  });
  ASSERT_TRUE(conn->WriteParts(parts));
  auto got = reading.get();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  close(sv[1]);
}

}  // namespace
}  // namespace quorval::ygg
