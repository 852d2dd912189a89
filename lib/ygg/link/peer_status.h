// SPDX-License-Identifier: GPL-3.0-or-later
// A configured peering: what the node is told to dial, and how it stands now.
#pragma once

#include <cstdint>
#include <string>

#include "lib/ygg/link/dial_socket.h"
#include "lib/ygg/types/keys.h"

namespace quorval::ygg {

struct PeerOption {
  std::string uri;  // tcp://, tls:// or quic://
  DialVia via;      // how its sockets are made
};

// One configured peering, as the node sees it now.
struct PeerStatus {
  std::string uri;  // without its query (which may hold a password)
  bool up = false;  // handshake done, link running
  PublicKey key{};  // the remote key of the current or last link
  uint8_t priority = 0;
  std::string last_error;  // why the last attempt or link ended; empty while up
  uint64_t connects = 0;   // successful handshakes so far
  bool inbound = false;    // accepted by a listener (test peer) rather than configured
  // Configured but never dialled: an option of its URI cannot be used (last_error says which).
  bool skipped = false;
};

}  // namespace quorval::ygg
