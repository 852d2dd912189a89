// SPDX-License-Identifier: GPL-3.0-or-later
#include "lib/ygg/network/peer_table.h"

#include <algorithm>

#include "lib/ygg/network/crypto.h"

namespace quorval::ygg::network {

uint64_t KeyHashSeed() {
  static const uint64_t kSeed = [] {
    InitCrypto();
    return RandomU64();
  }();
  return kSeed;
}

bool PeerTable::Add(const std::shared_ptr<PeerConnection>& link) {
  auto [it, inserted] = peers_.try_emplace(link->key());
  if (inserted) {
    // The set is sorted, so the first mismatch is the lowest gap: with 1, 2 and 4 in use the walk
    // stops at 4 and port becomes 3.
    uint64_t port = 1;
    for (uint64_t used : ports_) {
      if (used != port) break;
      ++port;
    }
    ports_.insert(port);
    it->second.port = port;
  }
  link->port = it->second.port;
  it->second.links.push_back(link);
  return inserted;
}

bool PeerTable::Remove(const PeerConnection* link) {
  auto it = peers_.find(link->key());
  if (it == peers_.end()) return false;
  auto& links = it->second.links;
  std::erase_if(links, [&](const std::shared_ptr<PeerConnection>& l) { return l.get() == link; });
  if (!links.empty()) return false;
  ports_.erase(it->second.port);
  peers_.erase(it);
  return true;
}

const PeerEntry* PeerTable::Find(const PublicKey& key) const {
  auto it = peers_.find(key);
  return it == peers_.end() ? nullptr : &it->second;
}

PeerConnection* PeerTable::PreferredLink(const PublicKey& key) const {
  const PeerEntry* e = Find(key);
  if (!e) return nullptr;
  PeerConnection* best = nullptr;
  for (const auto& l : e->links) {
    // The strict comparison keeps the earliest added link when priorities tie.
    if (!best || l->priority() < best->priority()) best = l.get();
  }
  return best;
}

}  // namespace quorval::ygg::network
