// SPDX-License-Identifier: GPL-3.0-or-later
// Whole networks in one process for the routing core's tests: nodes with a
// reader thread, links over socket pairs (or to a raw socket the test
// drives), and delivery helpers.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <optional>
#include <thread>

#include "lib/ygg/network/crypto.h"
#include "lib/ygg/session/encrypted_network.h"
#include "lib/ygg/types/network.h"
#include "tests/lib/ygg/testing/test_util.h"

namespace quorval::ygg::testing {

using namespace quorval::ygg::network;  // NOLINT(google-build-using-namespace)

using namespace std::chrono_literals;

// A Network plus a thread that collects what ReadFrom returns.
class Node {
 public:
  explicit Node(PrivateKey k = RandomKey()) : key(k), pub(PublicOf(key)) {
    NetworkConfig cfg;
    cfg.private_key = key;
    cfg.bloom_transform = SubnetTransform;
    cfg.path_notify = [this](const PublicKey& k) {
      std::lock_guard lock(mu_);
      notified_.push_back(k);
    };
    net = session::NewNetwork(cfg);
    reader_ = std::thread([this] {
      std::vector<uint8_t> buf(70000);
      for (;;) {
        PublicKey from;
        auto n = net->ReadFrom(buf, from);
        if (!n) return;
        std::lock_guard lock(mu_);
        inbox_.emplace_back(from, std::vector<uint8_t>(buf.begin(), buf.begin() + *n));
        cv_.notify_all();
      }
    });
  }
  ~Node() {
    net->Close();
    reader_.join();
  }

  std::optional<std::pair<PublicKey, std::vector<uint8_t>>> Receive(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return !inbox_.empty(); })) return std::nullopt;
    auto item = std::move(inbox_.front());
    inbox_.pop_front();
    return item;
  }
  bool Notified(const PublicKey& k) {
    std::lock_guard lock(mu_);
    return std::find(notified_.begin(), notified_.end(), k) != notified_.end();
  }

  PrivateKey key;
  PublicKey pub;
  std::unique_ptr<Network> net;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<PublicKey, std::vector<uint8_t>>> inbox_;
  std::vector<PublicKey> notified_;
  std::thread reader_;
};

// Links between nodes (or raw test peers), each end's HandleConn on its own thread.
class Links {
 public:
  ~Links() { CloseAll(); }

  // Returns the index of the link (its two streams).
  size_t Connect(Node& a, Node& b) {
    auto [sa, sb] = SocketPair();
    Run(a, b.pub, *sa);
    Run(b, a.pub, *sb);
    streams_.push_back(std::move(sa));
    streams_.push_back(std::move(sb));
    return streams_.size() / 2 - 1;
  }
  // Node a linked to a raw socket the test drives; the result of a's HandleConn comes back through the
  // future.
  std::unique_ptr<SocketStream> ConnectRaw(Node& a, const PublicKey& claimed, std::future<Status>& result) {
    auto [sa, sb] = SocketPair();
    auto promise = std::make_shared<std::promise<Status>>();
    result = promise->get_future();
    SocketStream* s = sa.get();
    threads_.emplace_back(
        [&a, claimed, s, promise] { promise->set_value(a.net->HandleConn(claimed, *s, 0)); });
    streams_.push_back(std::move(sa));
    return std::move(sb);
  }
  void CloseLink(size_t index) {
    streams_[2 * index]->Close();
    streams_[2 * index + 1]->Close();
  }
  void CloseAll() {
    for (auto& s : streams_) s->Close();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  void Run(Node& n, const PublicKey& peer, ByteStream& s) {
    threads_.emplace_back([&n, peer, &s] { (void)n.net->HandleConn(peer, s, 0); });
  }
  std::vector<std::unique_ptr<SocketStream>> streams_;
  std::vector<std::thread> threads_;
};

// Sends until the destination hears it (the first packets wait for the tree,
// the lookup and the session).
inline bool Deliver(Node& from, Node& to, std::string_view text, std::chrono::seconds limit = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    EXPECT_TRUE(from.net->WriteTo(Bytes(text), to.pub));
    while (auto got = to.Receive(300ms)) {
      if (got->first == from.pub && got->second == Bytes(text)) return true;
    }
  }
  return false;
}

// Waits until payloads cross both ways on the first try several times in a
// row: a first delivery can come while the tree still settles (coordinates
// change once more and a packet on the old path is lost), which a strict
// ping-pong must not see.
inline bool Settle(Node& a, Node& b, std::chrono::seconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int in_a_row = 0;
  for (int i = 0; in_a_row < 5 && std::chrono::steady_clock::now() < deadline; ++i) {
    const std::string text = "settle " + std::to_string(i);
    bool ok = a.net->WriteTo(Bytes(text), b.pub).has_value();
    std::optional<std::pair<PublicKey, std::vector<uint8_t>>> got;
    while (ok && (got = b.Receive(1s)) && got->second != Bytes(text)) {
    }
    ok = ok && got && b.net->WriteTo(Bytes(text), a.pub).has_value();
    while (ok && (got = a.Receive(1s)) && got->second != Bytes(text)) {
    }
    in_a_row = ok && got ? in_a_row + 1 : 0;
  }
  // Late copies of the settling payloads must not reach the ping-pong.
  while (a.Receive(100ms) || b.Receive(100ms)) {
  }
  return in_a_row >= 5;
}

// Strict ping-pong: every payload arrives, intact and in order, both ways.
inline void PingPong(Node& a, Node& b, int rounds, size_t size) {
  for (int i = 0; i < rounds; ++i) {
    std::vector<uint8_t> msg(size, static_cast<uint8_t>(i));
    msg[0] = static_cast<uint8_t>(i >> 8);
    ASSERT_TRUE(a.net->WriteTo(msg, b.pub));
    auto got = b.Receive(5s);
    ASSERT_TRUE(got) << "round " << i;
    EXPECT_EQ(got->first, a.pub);
    ASSERT_EQ(got->second, msg) << "round " << i;
    ASSERT_TRUE(b.net->WriteTo(msg, a.pub));
    auto back = a.Receive(5s);
    ASSERT_TRUE(back) << "round " << i;
    ASSERT_EQ(back->second, msg);
  }
}

// Reads from a raw test socket until timeout; returns what arrived.
inline std::vector<uint8_t> ReadFor(SocketStream& s, std::chrono::milliseconds timeout) {
  std::vector<uint8_t> out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out;
    pollfd pfd{s.fd(), POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return out;
    uint8_t buf[4096];
    auto n = s.Read(buf);
    if (!n) return out;
    out.insert(out.end(), buf, buf + *n);
  }
}

}  // namespace quorval::ygg::testing
