// SPDX-License-Identifier: GPL-3.0-or-later
// Two test peers (ygg-peer with kernel TUNs) in network namespaces joined by a quic:// link
// that loses 2% of its datagrams and reorders 5%: a 20 MB kernel TCP transfer between their
// overlay addresses arrives byte-exact. The loss comes from tc netem on the veth where the
// kernel has it, otherwise from a relay in the listener's namespace that drops and reorders
// datagrams the same way. Needs root (namespaces, TUN).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/lib/ygg/node_harness.h"
#include "tests/netns/netns.h"

namespace quorval::ygg {
namespace {

using namespace std::chrono_literals;
using quorval::testing::Netns;
using quorval::testing::NetnsUnavailableReason;
using testing::WaitUntil;

constexpr double kLoss = 0.02, kReorder = 0.05;
constexpr size_t kTransferBytes = 20 << 20;

std::string PeerTool() { return std::string(QUORVAL_BINARY_DIR) + "/tests/tools/ygg-peer/ygg-peer"; }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string ValueAfter(const std::string& log, const std::string& key) {
  auto at = log.find(key + " ");
  if (at == std::string::npos) return "";
  auto end = log.find('\n', at);
  return log.substr(at + key.size() + 1, end - at - key.size() - 1);
}

sockaddr_in Ipv4(const char* ip, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, ip, &sa.sin_addr);
  return sa;
}

// Forwards one client's datagrams between `front` and `back`, dropping kLoss of them and
// sending kReorder of them only after the next datagram in the same direction.
class LossyRelay {
 public:
  LossyRelay(const Netns& ns, const char* front_ip, uint16_t front_port, uint16_t back_port) {
    std::thread t([&] {
      if (!ns.EnterThisThread()) return;
      front_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      back_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      auto f = Ipv4(front_ip, front_port);
      auto b = Ipv4("127.0.0.1", back_port);
      ok_ = bind(front_, reinterpret_cast<sockaddr*>(&f), sizeof f) == 0 &&
            connect(back_, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0;
    });
    t.join();
    if (ok_) thread_ = std::thread([this] { Run(); });
  }
  ~LossyRelay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (front_ >= 0) close(front_);
    if (back_ >= 0) close(back_);
  }
  bool ok() const { return ok_; }
  uint64_t dropped() const { return dropped_; }
  uint64_t reordered() const { return reordered_; }

 private:
  struct Held {
    std::vector<uint8_t> data;
    bool present = false;
  };
  void Pass(int fd, const sockaddr* to, socklen_t to_len, std::span<const uint8_t> d, Held& held) {
    const double roll = randombytes_uniform(1000000) / 1e6;
    if (roll < kLoss) {
      ++dropped_;
      return;
    }
    if (roll < kLoss + kReorder && !held.present) {
      held.data.assign(d.begin(), d.end());
      held.present = true;
      ++reordered_;
      return;
    }
    (void)sendto(fd, d.data(), d.size(), 0, to, to_len);
    if (held.present) {
      (void)sendto(fd, held.data.data(), held.data.size(), 0, to, to_len);
      held.present = false;
    }
  }
  void Run() {
    std::vector<uint8_t> buf(65536);
    sockaddr_in client{};
    socklen_t client_len = 0;
    Held up, down;
    while (!stop_) {
      pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      if (poll(fds, 2, 100) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        socklen_t len = sizeof client;
        ssize_t n = recvfrom(front_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&client), &len);
        if (n > 0) {
          client_len = len;
          Pass(back_, nullptr, 0, std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)), up);
        }
      }
      if ((fds[1].revents & POLLIN) && client_len) {
        ssize_t n = recv(back_, buf.data(), buf.size(), 0);
        if (n > 0) {
          Pass(front_, reinterpret_cast<sockaddr*>(&client), client_len,
               std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)), down);
        }
      } else if (fds[1].revents & POLLIN) {
        (void)recv(back_, buf.data(), buf.size(), 0);
      }
    }
  }

  int front_ = -1, back_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> dropped_{0}, reordered_{0};
  std::thread thread_;
};

constexpr const char* kReceiver = R"(
import hashlib, socket, sys
s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], 9000))
s.listen(1)
print("listening", flush=True)
c, _ = s.accept()
c.settimeout(120)
h = hashlib.sha256()
n = 0
while True:
    d = c.recv(1 << 16)
    if not d:
        break
    h.update(d)
    n += len(d)
print("received", n, h.hexdigest(), flush=True)
)";

constexpr const char* kSender = R"(
import hashlib, random, socket, sys, time
data = random.Random(7).randbytes(int(sys.argv[2]))
s = socket.create_connection((sys.argv[1], 9000), timeout=120)
start = time.time()
s.sendall(data)
s.shutdown(socket.SHUT_WR)
s.recv(1)
print("sent", len(data), hashlib.sha256(data).hexdigest(), "%.1f" % (time.time() - start), flush=True)
)";

TEST(YggQuicLossTest, TwentyMegabytesCrossALossyReorderingLinkExactly) {
  if (auto why = NetnsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  if (access(PeerTool().c_str(), X_OK) != 0) GTEST_SKIP() << "ygg-peer was not built";
  if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
  Netns a_ns("qa"), b_ns("qb");
  ASSERT_TRUE(a_ns.ok() && b_ns.ok());
  ASSERT_TRUE(Netns::Link(a_ns, "va", "10.212.1.1/24", b_ns, "vb", "10.212.1.2/24"));

  // netem where the kernel has it; the relay otherwise.
  std::unique_ptr<LossyRelay> relay;
  uint16_t listen_port = 7301;
  const std::vector<std::string> netem{"tc",    "qdisc", "add",  "dev", "",        "root", "netem",
                                       "delay", "2ms",   "loss", "2%",  "reorder", "5%"};
  auto netem_a = netem, netem_b = netem;
  netem_a[4] = "va";
  netem_b[4] = "vb";
  std::string listen_uri;
  if (a_ns.Exec(netem_a) == 0 && b_ns.Exec(netem_b) == 0) {
    std::printf("loss and reordering: tc netem on both veth ends\n");
    listen_uri = "quic://0.0.0.0:7301";
  } else {
    std::printf("loss and reordering: tc netem is not available here; a relay drops and reorders instead\n");
    relay = std::make_unique<LossyRelay>(b_ns, "10.212.1.2", 7301, 7302);
    ASSERT_TRUE(relay->ok());
    listen_uri = "quic://127.0.0.1:7302";
  }

  const std::string tag = std::to_string(getpid());
  const std::string a_log = "/tmp/qv-quic-a-" + tag + ".log", b_log = "/tmp/qv-quic-b-" + tag + ".log",
                    rx_log = "/tmp/qv-quic-rx-" + tag + ".log";
  struct Cleanup {
    std::vector<std::string> files;
    ~Cleanup() {
      for (auto& f : files) unlink(f.c_str());
    }
  } cleanup{{a_log, b_log, rx_log}};

  b_ns.Spawn({PeerTool(), "--listen", listen_uri, "--tun", "ygg0"}, b_log);
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(b_log).find("ready") != std::string::npos; }, 10s))
      << ReadFile(b_log);
  a_ns.Spawn({PeerTool(), "--peer", "quic://10.212.1.2:" + std::to_string(listen_port), "--tun", "ygg0"},
             a_log);
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(a_log).find("peer out up") != std::string::npos; }, 30s))
      << ReadFile(a_log);
  const std::string b_addr = ValueAfter(ReadFile(b_log), "address");
  ASSERT_FALSE(b_addr.empty());

  b_ns.Spawn({"python3", "-c", kReceiver, b_addr}, rx_log);
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(rx_log).find("listening") != std::string::npos; }, 10s))
      << ReadFile(rx_log);
  std::string sent;
  // The first packets to a new overlay address wait for the path lookup; the kernel retries.
  ASSERT_EQ(a_ns.Exec({"python3", "-c", kSender, b_addr, std::to_string(kTransferBytes)}, &sent), 0) << sent;
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(rx_log).find("received") != std::string::npos; }, 30s))
      << ReadFile(rx_log);
  const std::string received = ValueAfter(ReadFile(rx_log), "received");
  const std::string sent_line = ValueAfter(sent, "sent");
  ASSERT_FALSE(sent_line.empty()) << sent;
  std::printf("sent %s\nreceived %s\n", sent_line.c_str(), received.c_str());
  if (relay) {
    std::printf("relay dropped %llu and reordered %llu datagrams\n",
                static_cast<unsigned long long>(relay->dropped()),
                static_cast<unsigned long long>(relay->reordered()));
  }
  // "<bytes> <sha256>" must match; the sender's line also carries its time.
  EXPECT_EQ(received, sent_line.substr(0, sent_line.rfind(' ')));
  EXPECT_EQ(received.substr(0, received.find(' ')), std::to_string(kTransferBytes));
}

}  // namespace
}  // namespace quorval::ygg
