// SPDX-License-Identifier: GPL-3.0-or-later
// The adapter on a real kernel TUN interface inside a namespace of its own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "core/rawtun/device.h"
#include "tests/netns/netns.h"

namespace quorval::rawtun {
namespace {

uint16_t Checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
  if (n & 1) sum += p[n - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// IPv4/UDP packet (UDP checksum 0 = none), laid out after `room` spare bytes.
std::vector<uint8_t> UdpPacket(size_t room, std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst,
                               uint16_t sport, uint16_t dport, std::string_view payload) {
  std::vector<uint8_t> buf(room + 28 + payload.size(), 0);
  uint8_t* ip = buf.data() + room;
  size_t total = 28 + payload.size();
  ip[0] = 0x45;
  ip[2] = total >> 8;
  ip[3] = total & 0xff;
  ip[8] = 64;
  ip[9] = 17;
  std::memcpy(ip + 12, src.data(), 4);
  std::memcpy(ip + 16, dst.data(), 4);
  uint16_t c = Checksum(ip, 20);
  ip[10] = c >> 8;
  ip[11] = c & 0xff;
  uint8_t* udp = ip + 20;
  udp[0] = sport >> 8;
  udp[1] = sport & 0xff;
  udp[2] = dport >> 8;
  udp[3] = dport & 0xff;
  size_t ulen = 8 + payload.size();
  udp[4] = ulen >> 8;
  udp[5] = ulen & 0xff;
  std::memcpy(udp + 8, payload.data(), payload.size());
  return buf;
}

TEST(RawtunTun, PacketsCrossARealTunInterface) {
  if (auto why = testing::NetnsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/net/tun is not available";
  testing::Netns ns("rawtun");
  ASSERT_TRUE(ns.ok());

  // Sockets and the TUN are made on a thread that lives inside the namespace.
  auto body = std::async(std::launch::async, [&]() -> std::string {
    if (!ns.EnterThisThread()) return "cannot enter namespace";
    auto file = OpenTun("qvtun0");
    if (!file) return "OpenTun: " + file.error().text();
    if (ns.Exec({"ip", "addr", "add", "10.77.0.1/24", "dev", "qvtun0"}) != 0 ||
        ns.Exec({"ip", "link", "set", "dev", "qvtun0", "mtu", "1300", "up"}) != 0)
      return "cannot configure qvtun0";
    // Room for what our reader's push-back leaves waiting (the kernel's default is 500).
    std::string qlen;
    ns.Exec({"cat", "/sys/class/net/qvtun0/tx_queue_len"}, &qlen);
    if (std::atoi(qlen.c_str()) != kTunQueueLength) return "tx_queue_len " + qlen;
    Device dev(std::move(*file), 1300);

    // Host → TUN: a datagram routed into the interface arrives as one bare IPv4 packet.
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(4242);
    inet_pton(AF_INET, "10.77.0.2", &to.sin_addr);
    const char msg[] = "hello through tun";
    if (sendto(s, msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) return "sendto";
    std::vector<uint8_t> buf(2000, 0);
    std::span<uint8_t> bufs[1] = {buf};
    size_t sizes[1] = {0};
    for (;;) {  // skip anything else the kernel may send (none expected for IPv4-only setup)
      auto n = dev.Read(bufs, sizes, 32);
      if (!n) return "Read: " + n.error().text();
      if (buf[32] >> 4 == 4 && buf[32 + 9] == 17) break;
    }
    EXPECT_EQ(sizes[0], 28 + sizeof msg);
    EXPECT_EQ(std::memcmp(buf.data() + 32 + 28, msg, sizeof msg), 0);
    EXPECT_EQ(buf[32 + 16], 10);
    EXPECT_EQ(buf[32 + 19], 2);

    // A burst larger than one batch of reads: every datagram arrives once, whole, in order.
    constexpr int kBurst = 300;
    for (int i = 0; i < kBurst; ++i) {
      std::string payload = "burst " + std::to_string(i) + std::string(static_cast<size_t>(i % 1200), 'x');
      if (sendto(s, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
        return "sendto burst";
    }
    for (int want = 0; want < kBurst;) {
      auto n = dev.Read(bufs, sizes, 32);
      if (!n) return "Read burst: " + n.error().text();
      if (buf[32] >> 4 != 4 || buf[32 + 9] != 17) continue;
      std::string expect = "burst " + std::to_string(want) + std::string(static_cast<size_t>(want % 1200), 'x');
      EXPECT_EQ(sizes[0], 28 + expect.size()) << "datagram " << want;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()) + 32 + 28, expect.size()), expect);
      ++want;
    }

    // TUN → host: a packet written from the offset reaches a socket bound on the interface.
    int r = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(5353);
    inet_pton(AF_INET, "10.77.0.1", &at.sin_addr);
    if (bind(r, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return "bind";
    timeval tv{5, 0};
    setsockopt(r, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto pkt = UdpPacket(16, {10, 77, 0, 2}, {10, 77, 0, 1}, 999, 5353, "reply via write");
    std::span<uint8_t> out[1] = {pkt};
    auto w = dev.Write(out, 16);
    if (!w) return "Write: " + w.error().text();
    EXPECT_EQ(*w, 1u);
    char got[64] = {};
    ssize_t n = recv(r, got, sizeof got, 0);
    EXPECT_EQ(n, 15);
    EXPECT_EQ(std::string(got, n > 0 ? n : 0), "reply via write");
    close(s);
    close(r);

    // Closing the adapter closes the file, and the interface goes with it.
    if (!dev.Close()) return "Close failed";
    std::string out_text;
    EXPECT_NE(ns.Exec({"ip", "link", "show", "qvtun0"}, &out_text), 0) << out_text;
    return "";
  });
  EXPECT_EQ(body.get(), "");
}

}  // namespace
}  // namespace quorval::rawtun
