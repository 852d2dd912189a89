// SPDX-License-Identifier: GPL-3.0-or-later
// Our receiver indices: each names either a handshake in progress or a live
// keypair, and leads to its peer.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <unordered_map>

#include "lib/wireguard/keypair.h"

namespace quorval::wireguard {

class Peer;

class IndexTable {
 public:
  struct Entry {
    std::shared_ptr<Peer> peer;
    std::shared_ptr<Keypair> keypair;  // empty for a handshake
  };

  // A fresh random index for a handshake of `peer`.
  uint32_t NewIndexForHandshake(const std::shared_ptr<Peer>& peer);
  // Lets the index name the keypair the handshake produced.
  void SwapIndexForKeypair(uint32_t index, const std::shared_ptr<Keypair>& keypair);
  void Delete(uint32_t index);
  bool Lookup(uint32_t index, Entry& out) const;
  // The keypair an index names, or null (also for a handshake's index).
  std::shared_ptr<Keypair> LookupKeypair(uint32_t index) const;
  size_t Size() const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<uint32_t, Entry> map_;
};

}  // namespace quorval::wireguard
