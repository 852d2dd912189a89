// SPDX-License-Identifier: GPL-3.0-or-later
// The client profile that matches a tunnel lab's server.
#pragma once

#include <cstdint>
#include <string>

#include "core/profile/profile.h"
#include "tests/tools/server-ns/lab.h"

namespace quorval::testing {

inline profile::Profile LabProfile(const Lab& lab, const std::string& name, int64_t mtu,
                                   const WgKeyPair& client, const WgKeyPair& server, const std::string& psk) {
  profile::Profile p;
  p.version = 1;
  p.id = profile::NewID();
  p.name = name;
  p.server_ygg = lab.overlay_address();
  p.port = kWireGuardPort;
  p.address = std::string(kTunnelClient) + "/32";
  p.server_address = kTunnelServer;
  p.private_key = client.private_key;
  p.server_public_key = server.public_key;
  p.preshared_key = psk;
  p.dns = kTunnelServer;
  p.mtu = mtu;
  p.peers = std::vector<std::string>{lab.peer_uri()};
  return p;
}

}  // namespace quorval::testing
