// SPDX-License-Identifier: GPL-3.0-or-later
// The seam between the node's link layer (carriers, version handshake, IPv6
// packet pipe) and its routing core (ironwood: framing, liveness, spanning
// tree, Bloom filters, path finding, source-routed traffic and encrypted
// sessions). The link layer hands each handshaken stream to HandleConn and
// exchanges session payloads with ReadFrom / WriteTo.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/packet.h"
#include "lib/ygg/types/drops.h"
#include "lib/ygg/types/keys.h"
#include "lib/ygg/types/stream.h"

namespace quorval::ygg {

struct NetworkConfig {
  PrivateKey private_key{};
  // Maps a key to the key that Bloom filters and lookups use (Yggdrasil: the key of its /64 subnet).
  // A pure function: it runs under the network's lock. Empty means identity.
  std::function<PublicKey(const PublicKey&)> bloom_transform;
  // Called with the full key of every destination a path lookup found.
  // Runs on link threads (possibly several at once), never under the network's
  // locks, so it may call WriteTo or SendLookup.
  std::function<void(const PublicKey&)> path_notify;
  // Offered each opened session payload before it is queued for ReadFrom, on the
  // link thread that received it and with none of the network's locks held; true
  // takes it, and may move the packet out to keep it (no copy). Saves the hand-over
  // to a reader thread. Must not block. Empty: every payload waits for ReadFrom.
  std::function<bool(const PublicKey& from, Packet& payload)> take_payload;
  size_t max_message_size = 131070;
};

struct PeerInfo {
  PublicKey key{};
  uint64_t port = 0;
  uint8_t priority = 0;
  uint64_t rx_bytes = 0, tx_bytes = 0;
};

class Network {
 public:
  virtual ~Network() = default;

  // Runs one link until the stream ends, the peer misbehaves or the network closes.
  // Blocks the calling thread; closes the stream before returning.
  virtual Status HandleConn(const PublicKey& peer, ByteStream& stream, uint8_t priority) = 0;

  // Session payloads (the encrypted layer's plaintext). ReadFrom blocks for the next one.
  virtual Result<size_t> ReadFrom(std::span<uint8_t> buf, PublicKey& from) = 0;
  virtual Status WriteTo(std::span<const uint8_t> payload, const PublicKey& to) = 0;
  // The same with the payload given in pieces, which a layer that seals it can
  // gather as it copies.
  virtual Status WriteToParts(ByteParts parts, const PublicKey& to) {
    Packet joined = Packet::CopyOf(parts);
    return WriteTo(joined.span(), to);
  }
  // Starts (or repeats, throttled) a lookup for the owner of a partial key.
  virtual void SendLookup(const PublicKey& partial_key) = 0;
  // Largest payload WriteTo accepts.
  virtual size_t MTU() const = 0;

  virtual std::vector<PeerInfo> Peers() const = 0;
  virtual std::vector<PublicKey> TreeKeys() const = 0;
  virtual DropCounts Drops() const { return {}; }

  // Ends every link and wakes ReadFrom with a closed error. Idempotent.
  virtual void Close() = 0;
};

}  // namespace quorval::ygg
