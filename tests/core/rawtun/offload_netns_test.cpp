// SPDX-License-Identifier: GPL-3.0-or-later
// TCP offloads against the real kernel: two namespaces, each with a TUN opened with
// offloads, and our adapters relaying between them (what one reads, the other
// writes, as the tunnel does). Real TCP streams cross both ways; the bytes arrive
// intact, and the kernel did hand over super-packets and take joined ones.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/rawtun/device.h"
#include "tests/netns/netns.h"

namespace quorval::rawtun {
namespace {

constexpr int kMtu = 1200;
constexpr size_t kRoom = 16;

// Copies packets from one adapter to the other in the adapters' own batches until closed.
void Relay(Device& from, Device& to) {
  std::vector<std::vector<uint8_t>> storage(Device::kBatch, std::vector<uint8_t>(65536 + kRoom));
  std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
  std::vector<size_t> sizes(Device::kBatch);
  std::vector<std::span<uint8_t>> out;
  for (;;) {
    auto n = from.Read(bufs, sizes, kRoom);
    if (!n) return;
    out.clear();
    for (size_t i = 0; i < *n; ++i) out.push_back(bufs[i].first(kRoom + sizes[i]));
    if (!to.Write(out, kRoom)) return;
  }
}

// A pattern that differs at every offset, so reordered or repeated bytes show.
uint8_t PatternAt(uint64_t i) { return static_cast<uint8_t>((i * 2654435761u) >> 13); }

// Sends `bytes` of the pattern on fd, then shuts the sending side.
bool SendPattern(int fd, uint64_t bytes) {
  std::vector<uint8_t> chunk(256 * 1024);
  for (uint64_t sent = 0; sent < bytes;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), bytes - sent));
    for (size_t i = 0; i < n; ++i) chunk[i] = PatternAt(sent + i);
    ssize_t w = send(fd, chunk.data(), n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    sent += static_cast<uint64_t>(w);
  }
  return shutdown(fd, SHUT_WR) == 0;
}

// Reads until the peer's end; how many bytes matched the pattern in order (stops at the first that does not).
uint64_t ReceivePattern(int fd) {
  std::vector<uint8_t> buf(256 * 1024);
  uint64_t got = 0;
  for (;;) {
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return got;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[static_cast<size_t>(i)] != PatternAt(got)) return got;
      ++got;
    }
  }
}

TEST(RawtunOffloadNetns, TcpStreamsCrossSegmentedAndJoinedIntact) {
  if (auto why = testing::NetnsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/net/tun is not available";
  testing::Netns left("offl"), right("offr");
  ASSERT_TRUE(left.ok() && right.ok());

  auto open_in = [](testing::Netns& ns, const char* cidr) -> Result<File> {
    return std::async(std::launch::async, [&]() -> Result<File> {
             if (!ns.EnterThisThread()) return Fail("cannot enter " + ns.name());
             auto file = OpenTun("qvoff0");
             if (!file) return file;
             if (ns.Exec({"ip", "addr", "add", cidr, "dev", "qvoff0"}) != 0 ||
                 ns.Exec({"ip", "link", "set", "dev", "qvoff0", "mtu", std::to_string(kMtu), "up"}) != 0)
               return Fail("cannot configure qvoff0 in " + ns.name());
             return file;
           })
        .get();
  };
  auto lf = open_in(left, "10.88.0.1/24");
  ASSERT_TRUE(lf) << lf.error().text();
  auto rf = open_in(right, "10.88.0.2/24");
  ASSERT_TRUE(rf) << rf.error().text();
  Device l(std::move(*lf), kMtu), r(std::move(*rf), kMtu);
  if (!l.vnet_header() || !r.vnet_header()) GTEST_SKIP() << "this kernel refuses TUN offloads";
  std::thread lr([&] { Relay(l, r); }), rl([&] { Relay(r, l); });

  // One stream each way at once, 48 MB each.
  constexpr uint64_t kBytes = 48ull << 20;
  std::promise<uint16_t> port;
  auto server = std::async(std::launch::async, [&]() -> std::string {
    if (!right.EnterThisThread()) return "cannot enter";
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    inet_pton(AF_INET, "10.88.0.2", &at.sin_addr);
    socklen_t len = sizeof at;
    if (bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(s, 1) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&at), &len) != 0)
      return "listen";
    port.set_value(ntohs(at.sin_port));
    int c = accept(s, nullptr, nullptr);
    close(s);
    if (c < 0) return "accept";
    auto sending = std::async(std::launch::async, [&] { return SendPattern(c, kBytes); });
    uint64_t got = ReceivePattern(c);
    bool sent = sending.get();
    close(c);
    if (!sent) return "server send failed";
    if (got != kBytes) return "server got " + std::to_string(got) + " intact bytes";
    return "";
  });
  auto client = std::async(std::launch::async, [&]() -> std::string {
    if (!left.EnterThisThread()) return "cannot enter";
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port.get_future().get());
    inet_pton(AF_INET, "10.88.0.2", &to.sin_addr);
    if (connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return "connect";
    auto sending = std::async(std::launch::async, [&] { return SendPattern(c, kBytes); });
    uint64_t got = ReceivePattern(c);
    bool sent = sending.get();
    close(c);
    if (!sent) return "client send failed";
    if (got != kBytes) return "client got " + std::to_string(got) + " intact bytes";
    return "";
  });
  EXPECT_EQ(client.get(), "");
  EXPECT_EQ(server.get(), "");
  (void)l.Close();
  (void)r.Close();
  lr.join();
  rl.join();

  for (const Device* d : {&l, &r}) {
    auto c = d->Offloads();
    std::printf("%s: %llu super-packets read as %llu segments; %llu joined writes of %llu segments\n",
                d == &l ? "left" : "right", static_cast<unsigned long long>(c.super_packets),
                static_cast<unsigned long long>(c.segments_cut), static_cast<unsigned long long>(c.joined_writes),
                static_cast<unsigned long long>(c.segments_joined));
    EXPECT_GT(c.super_packets, 0u);
    EXPECT_GT(c.joined_writes, 0u);
  }
}

}  // namespace
}  // namespace quorval::rawtun
