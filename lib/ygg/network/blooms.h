// SPDX-License-Identifier: GPL-3.0-or-later
// Per-peer Bloom filter state: which peers are on the tree (our parent, or a
// child naming us as parent), the filters received from them, the filters we
// send them, and the lookup multicast those filters steer. Called under the
// router's mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <unordered_map>

#include "lib/ygg/network/bloom.h"
#include "lib/ygg/network/key_hash.h"
#include "lib/ygg/network/packet.h"
#include "lib/ygg/network/peer_table.h"
#include "lib/ygg/network/tree.h"
#include "lib/ygg/types/keys.h"

namespace quorval::ygg::network {

// A filter is re-sent to an on-tree peer at least this often (in ticks), even if unchanged.
constexpr uint32_t kBloomResendTicks = 3600;

class Blooms {
 public:
  using TransformFn = std::function<PublicKey(const PublicKey&)>;

  Blooms(Tree& tree, PeerTable& peers, TransformFn transform);

  PublicKey Transform(const PublicKey& key) const { return transform_ ? transform_(key) : key; }

  void PeerAdded(const PublicKey& key);
  void PeerRemoved(const PublicKey& key);
  // Sends the last filter sent to the link's key (empty for a new key) on that link.
  void SendCurrent(PeerConnection& link);
  void HandleBloom(const PublicKey& from, const Bloom& bloom);
  bool OnTree(const PublicKey& key) const;

  // Once per second: recompute which peers are on the tree and send changed filters.
  void Maintain();

  // Sends a lookup frame toward every on-tree peer (except from_key) whose
  // filter may hold transformed_dest.
  void Multicast(const Packet& frame, const PublicKey& from_key, const PublicKey& transformed_dest,
                 const PublicKey& source, const PublicKey& dest);

 private:
  struct State {
    Bloom send;
    Bloom recv;
    uint32_t ticks = 0;
    bool on_tree = false;
    bool stale_ones = false;  // the last filter sent kept 1-bits no longer needed
  };

  void FixOnTree();
  Bloom FilterFor(const PublicKey& key) const;
  void SendAll();
  void SendTo(const PublicKey& key, const Bloom& bloom);

  Tree& tree_;
  PeerTable& peers_;
  TransformFn transform_;
  std::unordered_map<PublicKey, State, KeyHash> states_;
};

Packet BloomFrame(const Bloom& bloom);

}  // namespace quorval::ygg::network
