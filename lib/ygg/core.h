// SPDX-License-Identifier: GPL-3.0-or-later
// Contract of the embeddable Yggdrasil 0.5 node (implementation in this folder).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/ygg/address.h"
#include "lib/ygg/link/peer_status.h"
#include "lib/ygg/packet_pipe.h"
#include "lib/ygg/types/drops.h"
#include "lib/ygg/types/keys.h"

namespace quorval::ygg {

// RFC 8032 seed expansion: seed ‖ public key.
PrivateKey ExpandSeed(std::span<const uint8_t, 32> seed);
// The address rule (address.h): public key → 200::/7 address, and the /64 subnet (300::/8 range,
// first 8 bytes): AddrForKey, SubnetForKey.

// The node's configuration: carrier of the private key and the self-signed certificate built from it.
struct CoreConfig {
  PrivateKey private_key{};
  std::string certificate_pem;  // self-signed Ed25519 certificate for TLS links
  std::string private_key_pem;
  static CoreConfig Default();  // a fresh random key, no certificate yet
  Status GenerateSelfSignedCertificate();

  CoreConfig() = default;
  CoreConfig(const CoreConfig&) = default;
  CoreConfig(CoreConfig&&) = default;
  CoreConfig& operator=(const CoreConfig&) = default;
  CoreConfig& operator=(CoreConfig&&) = default;
  ~CoreConfig();  // wipes the key material
};

struct CoreOptions {
  bool node_info_privacy = true;
  // A peer whose URI or options cannot be used is skipped (see PeerStatus::skipped); the start
  // fails only when none is usable, with the first bad peer's reason.
  std::vector<PeerOption> peers;
  std::vector<std::string> listen;  // listening URIs; used by the test peer only
  // The published node information: a JSON object (at most 16384 bytes once encoded).
  std::string node_info = "{}";
  // Upper bound of the redial back-off of every peer, unless its URI sets maxbackoff=.
  std::chrono::seconds max_backoff{60};
  // Called on the link's thread each time a link completes its handshake; must not block.
  std::function<void()> on_link_up;
};

// One running Yggdrasil node: identity, links to peers, the routing core and the
// packet pipe. The overlay's Node puts an IP stack on top of it.
class Core {
 public:
  // Starts the node at once; it connects out to its peers in the background.
  static Result<std::unique_ptr<Core>> Create(const CoreConfig& config, const CoreOptions& options);
  virtual ~Core() = default;

  virtual PublicKey public_key() const = 0;
  // The IPv6 packet pipe (whole packets). Closing it stops the node.
  virtual std::shared_ptr<PacketPipe> Pipe() = 0;
  // Idempotent; stopping a node whose pipe is closed does nothing.
  virtual void Stop() = 0;

  virtual Address address() const = 0;
  virtual std::vector<PeerStatus> Peers() const = 0;
  // Local ports of the listeners (test peer), in the order of CoreOptions::listen.
  virtual std::vector<uint16_t> ListenPorts() const = 0;
  // Asks a remote node for its published information; the answer arrives through the packet
  // pipe's reader, so someone must be reading the pipe. Fails after the timeout.
  virtual Result<std::string> GetNodeInfo(const PublicKey& key, std::chrono::milliseconds timeout) = 0;
  // Packets dropped at the node's own queues so far.
  virtual DropCounts Drops() const = 0;
};

}  // namespace quorval::ygg
