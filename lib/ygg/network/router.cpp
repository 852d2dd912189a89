// SPDX-License-Identifier: GPL-3.0-or-later
#include "lib/ygg/network/router.h"

#include "lib/ygg/network/crypto.h"
#include "lib/ygg/network/traffic_frame.h"

namespace quorval::ygg::network {

Router::Router(const PrivateKey& key, std::function<PublicKey(const PublicKey&)> transform,
               std::function<void(const PublicKey&)> path_notify)
    : self_(PublicOf(key)),
      path_notify_(std::move(path_notify)),
      tree_(key, peers_),
      blooms_(tree_, peers_, std::move(transform)),
      pathfinder_(key, *this) {}

// Collects what fn left behind while the mutex is still held, then makes the callbacks without it.
// The mutex is not recursive, so a callback that called back into the router under the lock would
// deadlock. The swap also empties the pathfinder's list, so one key is not reported again by the
// next call.
template <class Fn>
void Router::Locked(Fn&& fn) {
  std::vector<PublicKey> notified;
  bool armed;
  {
    std::lock_guard lock(mu_);
    fn();
    notified.swap(pathfinder_.notified());
    armed = pathfinder_.TakeArmed();
  }
  if (armed && retry_wake_) retry_wake_();
  if (path_notify_) {
    for (const PublicKey& k : notified) path_notify_(k);
  }
}

void Router::AddLink(const std::shared_ptr<PeerConnection>& link) {
  const int64_t now = NowNs();
  Locked([&] {
    // Add must come first: it sets link->port, which Answer later signs into responses. PeerAdded
    // runs only for a key's first link, while SendCurrent runs for each link.
    const bool first = peers_.Add(link);
    if (first) blooms_.PeerAdded(link->key());
    tree_.LinkAdded(*link, first);
    blooms_.SendCurrent(*link);
    pathfinder_.LinkAdded(now);
  });
}

void Router::RemoveLink(const std::shared_ptr<PeerConnection>& link) {
  std::lock_guard lock(mu_);
  // True only for the key's last link. Until then the peer keeps its tree and filter state, since
  // both are held per key.
  if (peers_.Remove(link.get())) {
    tree_.PeerRemoved(link->key());
    blooms_.PeerRemoved(link->key());
    return;
  }
  // The filter the peer tracks may be off after a race; tell its other links again.
  if (const PeerEntry* e = peers_.Find(link->key())) {
    for (const auto& l : e->links) blooms_.SendCurrent(*l);
  }
}

void Router::HandleSigReq(PeerConnection& link, const SigReq& req) {
  // Only the key and the link's fixed port are read: no lock needed.
  const SigRes res = tree_.Answer(link, req);
  std::vector<uint8_t> body;
  EncodeSigRes(body, res);
  link.SendDirect(Packet::Copy(MakeFrame(FrameType::kSigRes, body)), FrameType::kSigRes);
}

void Router::HandleSigRes(PeerConnection& link, const SigRes& res) {
  const int64_t now = NowNs();
  std::lock_guard lock(mu_);
  tree_.HandleSigRes(link, res, now);
}

void Router::HandleAnnounce(PeerConnection& link, const Announce& ann) {
  const int64_t now = NowNs();
  std::lock_guard lock(mu_);
  tree_.HandleAnnounce(link, ann, now);
}

void Router::HandleBloom(PeerConnection& link, const Bloom& bloom) {
  std::lock_guard lock(mu_);
  blooms_.HandleBloom(link.key(), bloom);
}

void Router::HandleLookup(PeerConnection& link, const PathLookup& lookup) {
  const int64_t now = NowNs();
  Locked([&] {
    // Lookups travel only along tree edges.
    if (blooms_.OnTree(link.key())) pathfinder_.HandleLookup(link.key(), lookup, now);
  });
}

void Router::HandleNotify(PathNotify& notify) {
  const int64_t now = NowNs();
  Locked([&] { pathfinder_.HandleNotify(notify, now); });
}

void Router::HandleBroken(PathBroken& broken) {
  const int64_t now = NowNs();
  Locked([&] { pathfinder_.HandleBroken(broken, now); });
}

bool Router::HandleTraffic(const TrafficView& tr) {
  thread_local Path path;
  if (!DecodePathBytes(tr.path, path)) return false;
  uint64_t watermark = tr.watermark;
  const int64_t now = CoarseNowNs();
  std::unique_lock lock(mu_);
  if (PeerConnection* next = NextHop(path, watermark)) {
    // Note: checked before "is it mine", as every node does, so stale coordinates still converge.
    next->SendQueued(ForwardTrafficFrame(tr, watermark), tr.source, tr.dest);
    return false;
  }
  if (tr.dest == self_) {
    pathfinder_.ResetTimeout(tr.source, now);
    return true;
  }
  PathBroken broken;
  if (!DecodePathBytes(tr.from, broken.path)) return false;
  broken.source = tr.source;
  broken.dest = tr.dest;
  pathfinder_.HandleBroken(broken, now);
  return false;
}

void Router::SendTraffic(const PublicKey& dest, Packet payload, Origin origin) {
  const int64_t now = CoarseNowNs();
  Locked([&] { pathfinder_.SendTraffic(dest, std::move(payload), now, origin); });
}

void Router::SendLookup(const PublicKey& key) {
  const int64_t now = NowNs();
  Locked([&] { pathfinder_.RumorLookup(key, now); });
}

void Router::Maintain() {
  const int64_t now = NowNs();
  Locked([&] {
    // The tree goes first so that the later steps work with the parent it has just settled on.
    tree_.Maintain(now);
    blooms_.Maintain();
    pathfinder_.Maintain(now);
  });
}

int64_t Router::RetryLookups() {
  const int64_t now = NowNs();
  int64_t next = 0;
  Locked([&] { next = pathfinder_.RetryEarly(now); });
  return next;
}

// Expects path to hold the destination's coordinates. Each hop must be strictly closer than the
// watermark left by the one before, so a frame cannot circle even while nodes disagree about the
// tree. A null result means a stale watermark or no closer peer.
PeerConnection* Router::NextHop(std::span<const uint64_t> path, uint64_t& watermark) {
  const uint64_t self_dist = tree_.Dist(path, self_);
  if (self_dist >= watermark) return nullptr;
  watermark = self_dist;
  PeerConnection* best = nullptr;
  uint64_t best_cost = 0, best_dist = 0;
  for (const auto& [key, entry] : peers_.all()) {
    const uint64_t dist = tree_.Dist(path, key);
    if (dist >= self_dist) continue;  // only strictly closer peers: no loops
    for (const auto& lp : entry.links) {
      PeerConnection* p = lp.get();
      const uint64_t cost = Tree::Cost(*p);
      bool take;
      if (!best) {
        take = true;
      } else if (p->key() == best->key() && p->priority() != best->priority()) {
        take = p->priority() < best->priority();
      } else if (cost * dist != best_cost * best_dist) {
        take = cost * dist < best_cost * best_dist;
      } else if (dist != best_dist) {
        take = dist < best_dist;
      } else if (cost != best_cost) {
        take = cost < best_cost;
      } else {
        take = p->order() < best->order();
      }
      if (take) {
        best = p;
        best_cost = cost;
        best_dist = dist;
      }
    }
  }
  return best;
}

std::vector<PeerInfo> Router::Peers() const {
  std::lock_guard lock(mu_);
  std::vector<PeerInfo> out;
  for (const auto& [key, entry] : peers_.all()) {
    for (const auto& l : entry.links) {
      PeerInfo pi;
      pi.key = key;
      pi.port = entry.port;
      pi.priority = l->priority();
      pi.rx_bytes = l->rx_bytes();
      pi.tx_bytes = l->tx_bytes();
      out.push_back(pi);
    }
  }
  return out;
}

std::vector<PublicKey> Router::TreeKeys() const {
  std::lock_guard lock(mu_);
  return tree_.Keys();
}

}  // namespace quorval::ygg::network
