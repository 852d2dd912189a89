// SPDX-License-Identifier: GPL-3.0-or-later
#include "lib/wireguard/ratelimiter.h"

#include <sodium.h>

#include <cstring>

#include "lib/wireguard/crypto.h"

namespace quorval::wireguard {

RateLimiter::RateLimiter(size_t slots) : slots_(slots) {
  static_assert(sizeof hash_key_ == crypto_shorthash_KEYBYTES);
  crypto::RandomBytes(hash_key_, sizeof hash_key_);
}

bool RateLimiter::Allow(const Endpoint& source, int64_t now) {
  uint8_t key[16];
  std::memcpy(key, source.ip.data(), 16);
  if (!source.Is4()) std::memset(key + 8, 0, 8);
  uint8_t h[crypto_shorthash_BYTES];
  crypto_shorthash(h, key, sizeof key, hash_key_);
  uint64_t start;
  std::memcpy(&start, h, sizeof start);

  std::lock_guard lock(mu_);
  Slot* free_slot = nullptr;
  for (size_t i = 0; i < kProbe; ++i) {
    Slot& s = slots_[(start + i) % slots_.size()];
    bool stale = !s.used || now - s.last > kStaleAfter;
    if (s.used && std::memcmp(s.key, key, sizeof key) == 0) {
      s.tokens += now - s.last;
      s.last = now;
      if (s.tokens > kMaxTokens) s.tokens = kMaxTokens;
      if (s.tokens > kPacketCost) {
        s.tokens -= kPacketCost;
        return true;
      }
      return false;
    }
    if (stale && free_slot == nullptr) free_slot = &s;
  }
  if (free_slot == nullptr) return false;
  std::memcpy(free_slot->key, key, sizeof key);
  free_slot->used = true;
  free_slot->last = now;
  free_slot->tokens = kMaxTokens - kPacketCost;
  return true;
}

}  // namespace quorval::wireguard
