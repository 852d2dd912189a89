// SPDX-License-Identifier: GPL-3.0-or-later
// The connected peers by key: each key's links and the peer port this node
// assigned to it (the smallest free port ≥ 1, held while any link is up).
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

#include "lib/ygg/network/key_hash.h"
#include "lib/ygg/network/peer_connection.h"
#include "lib/ygg/types/keys.h"

namespace quorval::ygg::network {

struct PeerEntry {
  uint64_t port = 0;
  std::vector<std::shared_ptr<PeerConnection>> links;
};

class PeerTable {
 public:
  using Map = std::unordered_map<PublicKey, PeerEntry, KeyHash>;

  // Registers the link and sets its port; true when it is the key's first link.
  bool Add(const std::shared_ptr<PeerConnection>& link);
  // Unregisters the link; true when it was the key's last link.
  bool Remove(const PeerConnection* link);

  const PeerEntry* Find(const PublicKey& key) const;
  bool Has(const PublicKey& key) const { return peers_.contains(key); }
  const Map& all() const { return peers_; }
  // The key's link with the lowest priority value (first such), or null.
  PeerConnection* PreferredLink(const PublicKey& key) const;

 private:
  Map peers_;
  std::set<uint64_t> ports_;
};

}  // namespace quorval::ygg::network
