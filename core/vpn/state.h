// SPDX-License-Identifier: GPL-3.0-or-later
// The run's record under /run of the host objects it makes, written before the
// first of them and removed after the last is undone. After a killed run it
// tells the recovery what is ours to remove.
#pragma once

#include <optional>
#include <string>

#include "lib/base/error.h"

namespace quorval::vpn {

inline constexpr char kStatePath[] = "/run/quorval-client.state";

struct HostState {
  std::string interface;       // "quorval0"
  bool marking_table = false;  // inet quorval_client
  bool guard_table = false;    // ip quorval_guard
  bool route_table = false;    // table 51840
  bool rules = false;          // priorities 28000 and 28010
  std::string resolver;        // the resolver file whose backup may be left
};

// What a run of this version makes.
HostState RunState();

std::string StateText(const HostState& s);
Result<HostState> ParseState(const std::string& text);

// Writes the record atomically (a new file renamed over the old).
Status WriteState(const std::string& path, const HostState& s);
// The record at path; nullopt when there is none.
Result<std::optional<HostState>> ReadState(const std::string& path);

}  // namespace quorval::vpn
