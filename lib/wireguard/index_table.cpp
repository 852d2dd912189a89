// SPDX-License-Identifier: GPL-3.0-or-later
#include "lib/wireguard/index_table.h"

#include <mutex>

#include "lib/wireguard/crypto.h"

namespace quorval::wireguard {

uint32_t IndexTable::NewIndexForHandshake(const std::shared_ptr<Peer>& peer) {
  for (;;) {
    uint32_t index;
    crypto::RandomBytes(&index, sizeof index);
    std::unique_lock lock(mu_);
    if (map_.contains(index)) continue;
    map_.emplace(index, Entry{peer, nullptr});
    return index;
  }
}

void IndexTable::SwapIndexForKeypair(uint32_t index, const std::shared_ptr<Keypair>& keypair) {
  std::unique_lock lock(mu_);
  auto it = map_.find(index);
  if (it != map_.end()) it->second.keypair = keypair;
}

void IndexTable::Delete(uint32_t index) {
  std::unique_lock lock(mu_);
  map_.erase(index);
}

bool IndexTable::Lookup(uint32_t index, Entry& out) const {
  std::shared_lock lock(mu_);
  auto it = map_.find(index);
  if (it == map_.end()) return false;
  out = it->second;
  return true;
}

std::shared_ptr<Keypair> IndexTable::LookupKeypair(uint32_t index) const {
  std::shared_lock lock(mu_);
  auto it = map_.find(index);
  if (it == map_.end()) return nullptr;
  return it->second.keypair;
}

size_t IndexTable::Size() const {
  std::shared_lock lock(mu_);
  return map_.size();
}

}  // namespace quorval::wireguard
