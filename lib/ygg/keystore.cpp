// SPDX-License-Identifier: GPL-3.0-or-later
#include "lib/ygg/keystore.h"

namespace quorval::ygg {

std::optional<PublicKey> KeyStore::ForAddress(const Address& addr) {
  std::lock_guard lock(mu_);
  auto it = by_address_.find(addr);
  if (it == by_address_.end()) return std::nullopt;
  auto& entry = by_key_.at(it->second);
  entry.used = Clock::now();
  return entry.owner.key;
}

std::optional<PublicKey> KeyStore::ForSubnet(const Subnet& subnet) {
  std::lock_guard lock(mu_);
  auto it = by_subnet_.find(subnet);
  if (it == by_subnet_.end()) return std::nullopt;
  auto& entry = by_key_.at(it->second);
  entry.used = Clock::now();
  return entry.owner.key;
}

template <typename Map, typename K>
void KeyStore::Hold(Map& map, const K& k, std::span<const uint8_t> packet) {
  auto it = map.find(k);
  if (it == map.end()) {
    if (held_address_.size() + held_subnet_.size() >= kMaxBuffered) EvictOldestHeld();
    it = map.emplace(k, Held{}).first;
  }
  it->second.packet.assign(packet.begin(), packet.end());
  it->second.stored = Clock::now();
}

void KeyStore::HoldForAddress(const Address& addr, std::span<const uint8_t> packet) {
  std::lock_guard lock(mu_);
  Hold(held_address_, addr, packet);
}

void KeyStore::HoldForSubnet(const Subnet& subnet, std::span<const uint8_t> packet) {
  std::lock_guard lock(mu_);
  Hold(held_subnet_, subnet, packet);
}

KeyStore::Owner KeyStore::Learn(const PublicKey& key, std::vector<std::vector<uint8_t>>* release) {
  const auto now = Clock::now();
  std::lock_guard lock(mu_);
  auto it = by_key_.find(key);
  if (it != by_key_.end()) {
    it->second.used = now;
    return it->second.owner;
  }
  if (by_key_.size() >= kMaxEntries) EvictOldestEntry();
  Owner owner{key, AddrForKey(key), SubnetForKey(key)};
  by_key_.emplace(key, Entry{owner, now});
  by_address_[owner.address] = key;
  by_subnet_[owner.subnet] = key;
  if (auto h = held_address_.find(owner.address); h != held_address_.end()) {
    if (release) release->push_back(std::move(h->second.packet));
    held_address_.erase(h);
  }
  if (auto h = held_subnet_.find(owner.subnet); h != held_subnet_.end()) {
    if (release) release->push_back(std::move(h->second.packet));
    held_subnet_.erase(h);
  }
  return owner;
}

void KeyStore::Expire(Clock::time_point now) {
  std::lock_guard lock(mu_);
  for (auto it = by_key_.begin(); it != by_key_.end();) {
    if (now - it->second.used < kTimeout) {
      ++it;
      continue;
    }
    const Owner& o = it->second.owner;
    if (auto a = by_address_.find(o.address); a != by_address_.end() && a->second == o.key) by_address_.erase(a);
    if (auto s = by_subnet_.find(o.subnet); s != by_subnet_.end() && s->second == o.key) by_subnet_.erase(s);
    it = by_key_.erase(it);
  }
  std::erase_if(held_address_, [&](const auto& kv) { return now - kv.second.stored >= kTimeout; });
  std::erase_if(held_subnet_, [&](const auto& kv) { return now - kv.second.stored >= kTimeout; });
}

void KeyStore::EvictOldestHeld() {
  // Rare (only when many destinations wait at once): a scan is fine.
  auto oldest_a = held_address_.end();
  for (auto it = held_address_.begin(); it != held_address_.end(); ++it) {
    if (oldest_a == held_address_.end() || it->second.stored < oldest_a->second.stored) oldest_a = it;
  }
  auto oldest_s = held_subnet_.end();
  for (auto it = held_subnet_.begin(); it != held_subnet_.end(); ++it) {
    if (oldest_s == held_subnet_.end() || it->second.stored < oldest_s->second.stored) oldest_s = it;
  }
  if (oldest_s == held_subnet_.end() ||
      (oldest_a != held_address_.end() && oldest_a->second.stored <= oldest_s->second.stored)) {
    if (oldest_a != held_address_.end()) held_address_.erase(oldest_a);
  } else {
    held_subnet_.erase(oldest_s);
  }
}

void KeyStore::EvictOldestEntry() {
  auto oldest = by_key_.end();
  for (auto it = by_key_.begin(); it != by_key_.end(); ++it) {
    if (oldest == by_key_.end() || it->second.used < oldest->second.used) oldest = it;
  }
  if (oldest == by_key_.end()) return;
  const Owner o = oldest->second.owner;
  if (auto a = by_address_.find(o.address); a != by_address_.end() && a->second == o.key) by_address_.erase(a);
  if (auto s = by_subnet_.find(o.subnet); s != by_subnet_.end() && s->second == o.key) by_subnet_.erase(s);
  by_key_.erase(oldest);
}

size_t KeyStore::entries() const {
  std::lock_guard lock(mu_);
  return by_key_.size();
}

size_t KeyStore::held() const {
  std::lock_guard lock(mu_);
  return held_address_.size() + held_subnet_.size();
}

}  // namespace quorval::ygg
