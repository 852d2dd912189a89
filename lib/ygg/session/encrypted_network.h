// SPDX-License-Identifier: GPL-3.0-or-later
// ygg::Network as the overlay node uses it: the encrypted-session layer over
// the network layer. Payloads written to a key are sealed in that key's
// session (set up on first use) and sent as network-layer payloads; what the
// network layer delivers is opened and queued for ReadFrom.
#pragma once

#include "lib/ygg/network/packet_network.h"
#include "lib/ygg/session/network_layer.h"
#include "lib/ygg/session/recv_queue.h"
#include "lib/ygg/session/session_state.h"
#include "lib/ygg/session/sessions.h"
#include "lib/ygg/types/network.h"

namespace quorval::ygg::session {

// The network the node runs on: encrypted sessions over the routing core.
std::unique_ptr<Network> NewNetwork(NetworkConfig config);

class EncryptedNetwork final : public Network {
 public:
  explicit EncryptedNetwork(NetworkConfig config);
  ~EncryptedNetwork() override;

  Status HandleConn(const PublicKey& peer, ByteStream& stream, uint8_t priority) override {
    return network_.HandleConn(peer, stream, priority);
  }
  Result<size_t> ReadFrom(std::span<uint8_t> buf, PublicKey& from) override { return recv_.Pop(buf, from); }
  Status WriteTo(std::span<const uint8_t> payload, const PublicKey& to) override {
    const std::span<const uint8_t> one[] = {payload};
    return WriteToParts(one, to);
  }
  Status WriteToParts(ByteParts parts, const PublicKey& to) override;
  void SendLookup(const PublicKey& partial_key) override { network_.SendLookup(partial_key); }
  size_t MTU() const override;
  std::vector<PeerInfo> Peers() const override { return network_.Peers(); }
  std::vector<PublicKey> TreeKeys() const override { return network_.TreeKeys(); }
  DropCounts Drops() const override { return {network_.SendDrops(), recv_.drops()}; }
  void Close() override;

 private:
  RecvQueue recv_;
  // Built before the network layer, whose threads call into it, and gone after it.
  Sessions sessions_;
  PacketNetwork network_;
};

}  // namespace quorval::ygg::session
