// SPDX-License-Identifier: GPL-3.0-or-later
// Protocol messages carried in session payloads of type 2: node information
// requests and answers, and the debug queries (self, peers, tree) that
// yggdrasilctl's debug commands send.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/ygg/types/keys.h"

namespace quorval::ygg {

inline constexpr uint8_t kPayloadDummy = 0;
inline constexpr uint8_t kPayloadTraffic = 1;  // an IPv6 packet follows
inline constexpr uint8_t kPayloadProto = 2;    // a protocol message follows
inline constexpr size_t kMaxNodeInfoSize = 16384;

// Our published node information: the configured object, plus build details unless private.
Result<std::string> BuildNodeInfo(const std::string& configured_json, bool privacy);

class Proto {
 public:
  struct Hooks {
    // Sends a whole session payload (type byte included) to a key.
    std::function<void(const PublicKey&, std::span<const uint8_t>)> send;
    std::function<std::vector<PublicKey>()> peer_keys;
    std::function<std::vector<PublicKey>()> tree_keys;
    std::function<uint64_t()> mtu;  // largest packet payload the node carries
  };
  Proto(PublicKey self, std::string node_info, Hooks hooks);

  // A protocol message from `from` (the bytes after the payload type).
  void Handle(const PublicKey& from, std::span<const uint8_t> msg);
  // Sends a node-information request and waits for the answer.
  Result<std::string> RequestNodeInfo(const PublicKey& key, std::chrono::milliseconds timeout);
  // Wakes every waiter with an error; later requests fail at once.
  void Close();

 private:
  void SendDebug(const PublicKey& to, uint8_t type, std::span<const uint8_t> data);
  std::vector<uint8_t> KeyList(const std::vector<PublicKey>& keys) const;

  const PublicKey self_;
  const std::string node_info_;
  Hooks hooks_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<PublicKey, std::vector<std::string*>> waiting_;  // node info answers awaited, by key
  bool closed_ = false;
};

}  // namespace quorval::ygg
