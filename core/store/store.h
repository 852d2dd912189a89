// SPDX-License-Identifier: GPL-3.0-or-later
// The encrypted profile store: the profiles, the selected index and the node
// seed, kept in "<config dir>/Quorval/profiles.dat" under the AES-256 key in
// "local.key" beside it. Held in memory by the control service only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/aesgcm.h"
#include "lib/base/error.h"
#include "lib/base/json.h"
#include "core/profile/profile.h"

namespace quorval::store {

inline constexpr size_t kMaxProfiles = 100;

struct Store {
  // nullopt while the store has never held a profile (written null).
  std::optional<std::vector<profile::Profile>> profiles;
  int64_t selected = 0;  // never checked against the list's length
  std::string seed;      // 64 hexadecimal digits

  size_t size() const { return profiles ? profiles->size() : 0; }

  Status Validate() const;
  // Validates p; replaces the profile with the same id in place or appends
  // it; selects it. On error nothing changes.
  Status Add(const profile::Profile& p);

  bool operator==(const Store&) const = default;
};

// The store directory, created (with missing parents, mode 0700) when missing.
Result<std::string> Directory();
// No profiles, selected 0, a new seed. Ends the process when randomness fails.
Store Fresh();
// The stored store, or a fresh one when profiles.dat does not exist (nothing is written then).
Result<Store> Load();
// Validates and writes the whole store atomically; on error the previous file stays.
Status Save(const Store& s);

void WriteJSON(json::Writer& w, const Store& s);
std::string ToJSON(const Store& s);
Status FromJSON(const json::Value& v, Store& s);

struct LocalCipher {
  AesGcm cipher;
  std::string dir;
};
// Opens (or creates, exclusively) local.key and makes the store cipher.
Result<LocalCipher> localCipher();  // NOLINT(readability-identifier-naming): the design's name

}  // namespace quorval::store
