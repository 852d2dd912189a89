// SPDX-License-Identifier: GPL-3.0-or-later
// The connection profile: its JSON record, the one validation every user
// applies, key and identifier generation, and the WireGuard configuration text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/json.h"

namespace quorval::profile {

struct Profile {
  int64_t version = 0;
  std::string id;                // 32 hexadecimal digits
  std::string name;              // at most 160 bytes, no NUL, CR or LF
  std::string server_ygg;        // IPv6 inside 200::/7
  int64_t port = 0;              // WireGuard UDP port
  std::string address;           // client tunnel address, IPv4 "/32"
  std::string server_address;    // server tunnel address, IPv4
  std::string private_key;       // standard Base64, 32 bytes
  std::string server_public_key;
  std::string preshared_key;
  std::string dns;               // IPv4
  int64_t mtu = 0;
  std::optional<std::vector<std::string>> peers;  // nullopt: written as null

  // Checks the whole record; the first failing rule's message.
  Status Validate() const;
  // "[server_ygg]:port" (or "server_ygg:port" when there is no ":").
  std::string Endpoint() const;
  // The device configuration text; the validation error for an invalid profile.
  Result<std::string> UAPI() const;

  bool operator==(const Profile&) const = default;
};

using Key = std::array<uint8_t, 32>;

Status ValidatePeers(const std::optional<std::vector<std::string>>& peers);
Status ValidatePeers(const std::vector<std::string>& peers);
// Decodes one WireGuard key (standard Base64 of 32 bytes, not all zero).
Result<Key> KeyBytes(std::string_view text);

struct KeyPair {
  std::string private_key;
  std::string public_key;
};
// A new X25519 key pair, both as standard Base64.
Result<KeyPair> NewKey();
// A new preshared key (32 random bytes, standard Base64). Ends the process
// when the random source fails.
std::string RandomKey();
// A new identifier: 16 random bytes as 32 lower-case hexadecimal digits.
std::string NewID();

// JSON: all thirteen members, in record order.
void WriteJSON(json::Writer& w, const Profile& p);
std::string ToJSON(const Profile& p);
// Binds a parsed value to a profile (member names in any letter case; null
// changes nothing). With reject_unknown, a member the record lacks fails.
Status FromJSON(const json::Value& v, Profile& p, bool reject_unknown = false);

// Share links "ygg://v1/<sealed profile>#<key>".
Result<std::string> Seal(const Profile& p);
Result<Profile> Open(std::string_view link);

}  // namespace quorval::profile
