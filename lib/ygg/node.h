// Contract of the embeddable Yggdrasil 0.5 node (implementation in this folder).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "lib/ygg/keys.h"
#include "lib/ygg/packet_pipe.h"

namespace quorval::ygg {

using Address = std::array<uint8_t, 16>;

// RFC 8032 seed expansion: seed ‖ public key.
PrivateKey ExpandSeed(std::span<const uint8_t, 32> seed);
PublicKey PublicKeyOf(const PrivateKey& key);
// The address rule: public key → 200::/7 address, and the /64 subnet (300::/8 range, first 8 bytes).
Address AddrForKey(const PublicKey& key);
std::array<uint8_t, 8> SubnetForKey(const PublicKey& key);

// The node's configuration: carrier of the private key and the self-signed certificate built from it.
struct NodeConfig {
  PrivateKey private_key{};
  std::string certificate_pem;  // self-signed Ed25519 certificate for TLS links
  std::string private_key_pem;
  static NodeConfig Default();  // a fresh random key, no certificate yet
  Status GenerateSelfSignedCertificate();
};

struct PeerOption {
  std::string uri;               // tcp://, tls:// (quic:// is skipped for now)
  std::string source_interface;  // empty: any
};

struct NodeOptions {
  bool node_info_privacy = true;
  std::vector<PeerOption> peers;
  std::vector<std::string> listen;  // listening URIs; used by the test peer only
};

class Node {
 public:
  // Starts the node at once; it connects out to its peers in the background.
  static Result<std::unique_ptr<Node>> Create(const NodeConfig& config, const NodeOptions& options);
  virtual ~Node() = default;

  virtual PublicKey public_key() const = 0;
  // The IPv6 packet pipe (whole packets). Closing it stops the node.
  virtual std::shared_ptr<PacketPipe> Pipe() = 0;
  // Idempotent; stopping a node whose pipe is closed does nothing.
  virtual void Stop() = 0;
};

}  // namespace quorval::ygg
