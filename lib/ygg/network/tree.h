// SPDX-License-Identifier: GPL-3.0-or-later
// The spanning tree: signed tree infos of this node and its surroundings,
// signature requests and responses, parent choice, gossip of infos, and the
// coordinates (and tree distances) derived from them. Not thread-safe: the
// router calls it under its mutex.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lib/ygg/network/key_hash.h"
#include "lib/ygg/network/messages.h"
#include "lib/ygg/network/peer_table.h"
#include "lib/ygg/types/keys.h"

namespace quorval::ygg::network {

constexpr int64_t kRouterRefreshNs = 240'000'000'000;  // own info re-signed every 4 min
constexpr int64_t kRouterTimeoutNs = 300'000'000'000;  // other infos expire after 5 min
constexpr int64_t kUnknownLatencyNs = 0xffffffffLL;    // a link without an RTT sample
// Infos are soft state sent by peers; beyond this many keys new ones are ignored.
constexpr size_t kMaxInfos = 1 << 14;
// Keys one peer may introduce (an honest peer sends its ancestry and ours),
// so one peer cannot fill the table for the others.
constexpr size_t kMaxInfosPerPeer = 1024;
// Longest chain of parents a walk follows; deeper is treated like a loop.
constexpr size_t kMaxTreeDepth = 256;

class Tree {
 public:
  Tree(const PrivateKey& key, PeerTable& peers);
  ~Tree();
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  const PublicKey& self() const { return self_; }

  // A new link: requests a signature on it and replays what the key was already sent.
  void LinkAdded(PeerConnection& link, bool first_link);
  // The key's last link closed.
  void PeerRemoved(const PublicKey& key);

  // A SigRes from link (already verified).
  void HandleSigRes(PeerConnection& link, const SigRes& res, int64_t now_ns);
  // An Announce from link (already verified).
  void HandleAnnounce(PeerConnection& link, const Announce& ann, int64_t now_ns);
  // The answer to a SigReq received on link.
  SigRes Answer(const PeerConnection& link, const SigReq& req) const;

  // Once per second: expiry, parent choice, gossip.
  void Maintain(int64_t now_ns);

  // The stored info of key, or null.
  const Announce* Info(const PublicKey& key) const;
  // Own parent (own key when root or before the first info).
  PublicKey SelfParent() const;
  // Coordinates of key as this node computes them (empty: root, unknown or looped).
  const Path& Coords(const PublicKey& key);
  // Tree hops between the node at dest and key.
  uint64_t Dist(std::span<const uint64_t> dest, const PublicKey& key);
  void ResetCache() { coords_.clear(); }

  std::vector<PublicKey> Keys() const;
  size_t size() const { return infos_.size(); }
  static uint64_t Cost(const PeerConnection& link);

 private:
  struct Entry {
    Announce info;
    int64_t timer_ns = 0;       // own: refresh due; others: expiry
    PublicKey introduced_by{};  // the peer whose quota the key counts against (own key: none)
  };
  struct RootDepth {
    PublicKey root{};
    uint64_t depth = 0;
    bool through_self = false;
    bool too_deep = false;
  };

  // from: the peer that sent ann (null for own infos).
  bool Update(const Announce& ann, int64_t now_ns, const PublicKey* from);
  void Expire(int64_t now_ns);
  void Fix(int64_t now_ns);
  void SendAnnounces();
  void SendReqs(int64_t now_ns);
  void SendReq(PeerConnection& link, const SigReq& req, int64_t now_ns);
  SigReq NewReq() const;
  bool UseResponse(const PublicKey& parent, const SigRes& res, int64_t now_ns);
  void BecomeRoot(int64_t now_ns);
  RootDepth FindRoot(const PublicKey& key) const;
  std::vector<PublicKey> Ancestry(const PublicKey& key) const;
  uint64_t MinCost(const PublicKey& key, uint64_t depth) const;
  void Forget(const PublicKey& key);

  PrivateKey priv_;
  PublicKey self_;
  PeerTable& peers_;
  std::unordered_map<PublicKey, Entry, KeyHash> infos_;
  // Per peer key: the infos it has been sent (or sent us).
  std::unordered_map<PublicKey, std::unordered_set<PublicKey, KeyHash>, KeyHash> sent_;
  std::unordered_map<PublicKey, SigReq, KeyHash> requests_;
  std::unordered_map<PublicKey, SigRes, KeyHash> responses_;
  std::unordered_map<PublicKey, Path, KeyHash> coords_;
  std::unordered_map<PublicKey, size_t, KeyHash> introduced_;  // per peer key: infos counted against it
  bool refresh_ = false;
  bool do_root1_ = false;
  bool do_root2_ = true;  // the first tick makes this node root of its own tree
};

Packet AnnounceFrame(const Announce& ann);

}  // namespace quorval::ygg::network
