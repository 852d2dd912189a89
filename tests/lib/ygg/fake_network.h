// SPDX-License-Identifier: GPL-3.0-or-later
// A one-hop stand-in for the routing core: each link carries length-prefixed
// payloads straight to the peer at its other end, and a lookup is answered from
// the keys of the directly connected peers. Enough to exercise links, the
// handshake and the packet pipe without the real routing layers.
#pragma once

#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>

#include "lib/ygg/types/network.h"

namespace quorval::ygg::testing {

class FakeNetwork final : public Network {
 public:
  static constexpr size_t kMtu = 130914;
  explicit FakeNetwork(NetworkConfig config) : config_(std::move(config)) {}
  ~FakeNetwork() override { Close(); }

  Status HandleConn(const PublicKey& peer, ByteStream& stream, uint8_t priority) override;
  Result<size_t> ReadFrom(std::span<uint8_t> buf, PublicKey& from) override;
  Status WriteTo(std::span<const uint8_t> payload, const PublicKey& to) override;
  void SendLookup(const PublicKey& partial_key) override;
  size_t MTU() const override { return kMtu; }
  std::vector<PeerInfo> Peers() const override;
  std::vector<PublicKey> TreeKeys() const override { return {}; }
  void Close() override;

  // Test hooks.
  size_t lookups() const;
  size_t links() const;
  // Delivers a payload as if `from` had sent it over a session.
  void Inject(const PublicKey& from, std::vector<uint8_t> payload);
  // Every payload written, in order.
  std::vector<std::pair<PublicKey, std::vector<uint8_t>>> Sent() const;
  void set_answer_lookups(bool on);

 private:
  struct Link {
    PublicKey peer;
    ByteStream* stream;
    uint8_t priority;
    std::mutex write_mu;
  };
  NetworkConfig config_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::list<Link> links_;
  std::deque<std::pair<PublicKey, std::vector<uint8_t>>> inbox_;
  std::vector<std::pair<PublicKey, std::vector<uint8_t>>> sent_;
  size_t lookups_ = 0;
  bool answer_lookups_ = true;
  bool closed_ = false;
};

}  // namespace quorval::ygg::testing
