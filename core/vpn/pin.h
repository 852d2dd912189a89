// SPDX-License-Identifier: GPL-3.0-or-later
// Peer address pinning: every peer host name is resolved once, before the
// overlay node starts and before DNS points into the tunnel, so the node never
// needs a name lookup of its own.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/ip.h"

namespace quorval::vpn {

inline constexpr size_t kMaxPinnedPeers = 16;

// Resolves a host name (or literal) to its addresses in the resolver's order.
// It must return soon after `ctx` ends.
using Resolver = std::function<Result<std::vector<IpAddr>>(const Context& ctx, const std::string& host)>;

// The host's resolver (getaddrinfo), abandoned when ctx ends.
Result<std::vector<IpAddr>> SystemResolve(const Context& ctx, const std::string& host);

// The peer URIs with literal addresses: at most 16, in list and resolver order.
// NOLINTNEXTLINE(readability-identifier-naming): the design's name
Result<std::vector<std::string>> pinPeers(const Context& ctx, const std::vector<std::string>& peers,
                                          const Resolver& resolve = SystemResolve);

// Standard form-encoding of a query with its keys in sorted order (for tls:// sni).
std::string EncodeQuery(const std::vector<std::pair<std::string, std::string>>& pairs);
// Form-decoding of a query: pairs split at "&", "+" as space, percent escapes;
// pairs with a bad escape are dropped.
std::vector<std::pair<std::string, std::string>> ParseQuery(const std::string& query);

}  // namespace quorval::vpn
