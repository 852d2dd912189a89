// SPDX-License-Identifier: GPL-3.0-or-later
// Two session tables, ours and our server's, with the messages between them
// queued so a test moves them by hand; and a bounded wait on a receive queue.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/ygg/session/recv_queue.h"
#include "lib/ygg/session/sessions.h"
#include "tests/lib/ygg/testing/test_util.h"

namespace quorval::ygg::testing {

using network::Packet;
using network::PublicOf;

// Pops within timeout; gives up by closing the queue.
inline std::optional<std::string> PopWithin(session::RecvQueue& q, std::chrono::milliseconds timeout) {
  auto got = std::async(std::launch::async, [&q]() -> std::optional<std::string> {
    std::vector<uint8_t> buf(2048);
    PublicKey from;
    auto n = q.Pop(buf, from);
    if (!n) return std::nullopt;
    return std::string(buf.begin(), buf.begin() + *n);
  });
  if (got.wait_for(timeout) != std::future_status::ready) q.Close();
  return got.get();
}

struct SessionPair {
  // A small table: the policy is the same at any size.
  static constexpr size_t kCapacity = 64;

  SessionPair()
      : own_key(RandomKey()),
        server_key(RandomKey()),
        own_pub(PublicOf(own_key)),
        server_pub(PublicOf(server_key)),
        server(
            server_key,
            [this](const PublicKey&, Packet p, session::Origin) {
              ++server_sent;
              to_own.push_back(std::move(p));
            },
            server_in) {
    RestartOwn();
  }

  // Our node starts again with the same key and an empty table (the old one's
  // messages still in flight are lost).
  void RestartOwn() {
    own.reset();
    to_server.clear();
    to_own.clear();
    own = std::make_unique<session::Sessions>(
        own_key,
        [this](const PublicKey& to, Packet p, session::Origin) {
          if (to == server_pub) to_server.push_back(std::move(p));
        },
        own_in, kCapacity);
  }

  // Moves messages both ways until none is left.
  void Pump() {
    while (!to_server.empty() || !to_own.empty()) {
      auto a = std::move(to_server), b = std::move(to_own);
      to_server.clear();
      to_own.clear();
      for (auto& p : a) server.HandleData(own_pub, p.span());
      for (auto& p : b) own->HandleData(server_pub, p.span());
    }
  }

  PrivateKey own_key, server_key;
  PublicKey own_pub, server_pub;
  session::RecvQueue own_in{1 << 20}, server_in{1 << 20};
  std::vector<Packet> to_server, to_own;
  size_t server_sent = 0;  // messages the server sent, for tests that expect silence
  session::Sessions server;
  std::unique_ptr<session::Sessions> own;
};

}  // namespace quorval::ygg::testing
