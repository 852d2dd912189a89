// SPDX-License-Identifier: GPL-3.0-or-later
// The network layer's state machine: the peer table, spanning tree, Bloom
// filters and pathfinder behind one mutex, the next-hop choice, and the
// handling of each decoded protocol frame. Frames are decoded and their
// signatures checked by the caller, outside the lock.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "lib/ygg/network/bloom.h"
#include "lib/ygg/network/blooms.h"
#include "lib/ygg/network/messages.h"
#include "lib/ygg/network/pathfinder.h"
#include "lib/ygg/network/peer_connection.h"
#include "lib/ygg/network/peer_table.h"
#include "lib/ygg/network/tree.h"
#include "lib/ygg/types/keys.h"
#include "lib/ygg/types/network.h"

namespace quorval::ygg::network {

class Router {
 public:
  Router(const PrivateKey& key, std::function<PublicKey(const PublicKey&)> transform,
         std::function<void(const PublicKey&)> path_notify);

  const PublicKey& self() const { return self_; }

  void AddLink(const std::shared_ptr<PeerConnection>& link);
  void RemoveLink(const std::shared_ptr<PeerConnection>& link);

  void HandleSigReq(PeerConnection& link, const SigReq& req);
  void HandleSigRes(PeerConnection& link, const SigRes& res);
  void HandleAnnounce(PeerConnection& link, const Announce& ann);
  void HandleBloom(PeerConnection& link, const Bloom& bloom);
  void HandleLookup(PeerConnection& link, const PathLookup& lookup);
  void HandleNotify(PathNotify& notify);
  void HandleBroken(PathBroken& broken);
  // Forwards a received Traffic frame, or returns true when it is for this node.
  bool HandleTraffic(const TrafficView& tr);

  // A local encrypted-layer message for dest.
  void SendTraffic(const PublicKey& dest, Packet payload, Origin origin = Origin::kOwn);
  void SendLookup(const PublicKey& key);

  // Once per second.
  void Maintain();
  // Sends the early lookup retries that are due; returns when the next is (ns), 0 for none.
  int64_t RetryLookups();
  // Called (outside the lock) when an early retry was scheduled, so the timer can wake for it.
  void SetRetryWake(std::function<void()> wake) { retry_wake_ = std::move(wake); }

  std::vector<PeerInfo> Peers() const;
  std::vector<PublicKey> TreeKeys() const;

  // For the tree's helpers; the router's mutex must be held.
  PeerConnection* NextHop(std::span<const uint64_t> path, uint64_t& watermark);
  Tree& tree() { return tree_; }
  Blooms& blooms() { return blooms_; }
  // For tests that drive the pathfinder with their own clock; the mutex must be held.
  Pathfinder& pathfinder() { return pathfinder_; }

 private:
  // Runs fn under the mutex, then reports paths that notifies set.
  template <class Fn>
  void Locked(Fn&& fn);

  const PublicKey self_;
  std::function<void(const PublicKey&)> path_notify_;
  std::function<void()> retry_wake_;
  mutable std::mutex mu_;
  PeerTable peers_;
  Tree tree_;
  Blooms blooms_;
  Pathfinder pathfinder_;
};

}  // namespace quorval::ygg::network
