// SPDX-License-Identifier: GPL-3.0-or-later
// Packet marks and policy routing: the core's own sockets (the dedicated group)
// are marked and keep the ordinary routes; every other IPv4 packet goes into
// quorval0; IPv6 outside the overlay is refused; nothing may open a connection
// towards the desktop from the tunnel's side.
#pragma once

#include <sys/types.h>

#include <string>

#include "core/vpn/cleanup.h"
#include "lib/base/error.h"

namespace quorval::vpn {

// A socket for the core's own overlay links. Its packets carry the mark from the first one
// on, so connect() and bind() choose route and source address outside the tunnel even when
// the peer is reached only through the default gateway (the ruleset's mark comes after the
// source address is chosen: a redial would leave with the tunnel's address).
Result<int> MarkedSocket(int domain, int type, int protocol);

// The nftables ruleset for the dedicated group's id, as loaded with "nft -f -".
std::string Ruleset(gid_t group);

// Loads a ruleset text; "nft: <output as captured>: <exit status>" on failure.
Status LoadRuleset(const std::string& text);

// The kernel setting, the table, the route and the two rules, in that order,
// each undo registered on `cleanup` right after its step succeeds.
Status DivertTraffic(gid_t group, Cleanup& cleanup);

}  // namespace quorval::vpn
