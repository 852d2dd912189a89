// SPDX-License-Identifier: GPL-3.0-or-later
// The packet pipe's key cache: which node key owns an overlay address or /64,
// learnt from lookup answers and from received packets, forgotten after two
// minutes unused; and the one packet held per unknown destination while its
// lookup runs. Both are bounded in size.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "lib/ygg/address.h"
#include "lib/ygg/types/keys.h"

namespace quorval::ygg {

struct ByteArrayHash {
  template <size_t N>
  size_t operator()(const std::array<uint8_t, N>& a) const {
    uint64_t h = 0x9e3779b97f4a7c15ull;
    for (size_t i = 0; i + 8 <= N; i += 8) {
      uint64_t w;
      std::memcpy(&w, a.data() + i, 8);
      h = (h ^ w) * 0xff51afd7ed558ccdull;
    }
    return static_cast<size_t>(h ^ (h >> 32));
  }
};

class KeyStore {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kTimeout{120};
  static constexpr size_t kMaxEntries = 65536;
  static constexpr size_t kMaxBuffered = 1024;

  struct Owner {
    PublicKey key;
    Address address;
    Subnet subnet;
  };

  // The owner of a destination, refreshing its entry; nullopt when unknown.
  std::optional<PublicKey> ForAddress(const Address& addr);
  std::optional<PublicKey> ForSubnet(const Subnet& subnet);
  // Keeps `packet` as the one packet waiting for that destination (replacing an older one).
  void HoldForAddress(const Address& addr, std::span<const uint8_t> packet);
  void HoldForSubnet(const Subnet& subnet, std::span<const uint8_t> packet);
  // Records (or refreshes) a key; packets held for its address or subnet are moved to `release`.
  Owner Learn(const PublicKey& key, std::vector<std::vector<uint8_t>>* release = nullptr);
  // Forgets entries and held packets unused for the timeout.
  void Expire(Clock::time_point now);

  size_t entries() const;
  size_t held() const;

 private:
  struct Entry {
    Owner owner;
    Clock::time_point used;
  };
  struct Held {
    std::vector<uint8_t> packet;
    Clock::time_point stored;
  };
  template <typename Map, typename K>
  void Hold(Map& map, const K& k, std::span<const uint8_t> packet);
  void EvictOldestHeld();
  void EvictOldestEntry();

  mutable std::mutex mu_;
  std::unordered_map<PublicKey, Entry, ByteArrayHash> by_key_;
  std::unordered_map<Address, PublicKey, ByteArrayHash> by_address_;
  std::unordered_map<Subnet, PublicKey, ByteArrayHash> by_subnet_;
  std::unordered_map<Address, Held, ByteArrayHash> held_address_;
  std::unordered_map<Subnet, Held, ByteArrayHash> held_subnet_;
};

}  // namespace quorval::ygg
