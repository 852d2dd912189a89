// SPDX-License-Identifier: GPL-3.0-or-later
// The fail-closed guard: a second nftables table of ours, beside the marking
// ruleset, that lets IPv4 leave the host only through quorval0, as the core's
// own (marked) traffic, over loopback, or towards the networks that the main
// table's non-default routes covered when the connection was made. It stays
// when the privileged run is killed, so its leftovers block rather than leak,
// and routes that appear later (a DHCP server's classless routes, two /1
// routes) cannot pull traffic out of the tunnel.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/vpn/cleanup.h"
#include "lib/base/error.h"

namespace quorval::vpn {

inline constexpr char kGuardTableName[] = "quorval_guard";
inline constexpr size_t kMaxGuardNetworks = 512;

// The IPv4 networks of the main table's non-default routes, as "a.b.c.d/n" with the
// host bits cleared, in the table's order without repeats; read from "ip -j".
Result<std::vector<std::string>> ConnectedNetworks();
// The same from a listing's text (exposed for tests).
Result<std::vector<std::string>> NetworksOfListing(const std::string& ip_json);

// The guard table's text for the dedicated group and the networks allowed.
std::string GuardRuleset(gid_t group, const std::vector<std::string>& networks);

// Loads the guard for the networks connected now; its removal goes on `cleanup`.
Status GuardTraffic(gid_t group, Cleanup& cleanup);

}  // namespace quorval::vpn
