// SPDX-License-Identifier: GPL-3.0-or-later
// Token buckets per source address for handshake messages while under load:
// 20 a second with a burst of 5. A fixed table, so a flood from many sources
// cannot grow memory; when every slot is fresh, new sources are refused.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "lib/wireguard/endpoint.h"

namespace quorval::wireguard {

class RateLimiter {
 public:
  static constexpr int64_t kPacketsPerSecond = 20;
  static constexpr int64_t kPacketsBurstable = 5;
  static constexpr int64_t kPacketCost = 1'000'000'000 / kPacketsPerSecond;
  static constexpr int64_t kMaxTokens = kPacketCost * kPacketsBurstable;
  static constexpr int64_t kStaleAfter = 1'000'000'000;

  explicit RateLimiter(size_t slots = 4096);
  // IPv4 sources count by address, IPv6 sources by their /64.
  bool Allow(const Endpoint& source, int64_t now);

 private:
  struct Slot {
    uint8_t key[16];
    bool used = false;
    int64_t last = 0;
    int64_t tokens = 0;
  };
  static constexpr size_t kProbe = 16;

  std::mutex mu_;
  std::vector<Slot> slots_;
  uint8_t hash_key_[16];
};

}  // namespace quorval::wireguard
