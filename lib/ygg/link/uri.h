// SPDX-License-Identifier: GPL-3.0-or-later
// Peer and listener URIs ("tcp://host:port?key=…&priority=…") and the link
// options their query carries.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/ygg/types/keys.h"

namespace quorval::ygg {

struct LinkUri {
  std::string scheme;  // lower case
  std::string host;    // without brackets; a zone ("fe80::1%eth0") decoded
  uint16_t port = 0;
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order

  // The URI without its query, safe to show (the query may hold a password).
  std::string Display() const;
  // Every value of a query key, in order.
  std::vector<std::string> Values(std::string_view key) const;
  // The first value of a key; empty when absent.
  std::string Value(std::string_view key) const;
};

Result<LinkUri> ParseLinkUri(std::string_view text);

struct LinkOptions {
  std::vector<PublicKey> pinned_keys;  // key=; when present the remote key must be one of them
  uint8_t priority = 0;                // priority=
  std::string password;                // password= (at most 64 bytes)
  std::string sni;                     // TLS server name: sni= unless an IP literal, else the host unless one
  std::optional<std::chrono::seconds> max_backoff;  // maxbackoff= (Go duration, at least 5 s)
};

Result<LinkOptions> ParseLinkOptions(const LinkUri& uri);

bool IsIpLiteral(std::string_view host);
// Go's time.ParseDuration subset: "90s", "1m30s", "1.5h", "500ms".
std::optional<std::chrono::nanoseconds> ParseGoDuration(std::string_view text);

}  // namespace quorval::ygg
