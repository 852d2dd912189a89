// SPDX-License-Identifier: GPL-3.0-or-later
#include "lib/ygg/network/tree.h"

#include <algorithm>

#include "lib/base/wipe.h"
#include "lib/ygg/network/crypto.h"

namespace quorval::ygg::network {
namespace {

Packet FrameOf(FrameType type, const std::vector<uint8_t>& body) {
  return Packet::Copy(MakeFrame(type, body));
}

bool SameInfo(const Announce& a, const Announce& b) {
  return a.parent == b.parent && a.res.req == b.res.req && a.res.port == b.res.port &&
         a.res.psig == b.res.psig && a.sig == b.sig;
}

}  // namespace

Packet AnnounceFrame(const Announce& ann) {
  std::vector<uint8_t> body;
  EncodeAnnounce(body, ann);
  return FrameOf(FrameType::kAnnounce, body);
}

Tree::Tree(const PrivateKey& key, PeerTable& peers) : priv_(key), self_(PublicOf(key)), peers_(peers) {}

Tree::~Tree() { quorval::Wipe(priv_.data(), priv_.size()); }

uint64_t Tree::Cost(const PeerConnection& link) {
  // Rounds down to whole milliseconds, with a floor of 1: 2.9 ms costs 2 and 0.4 ms costs 1. A
  // zero would wipe out the distance it is multiplied by.
  uint64_t ms = static_cast<uint64_t>(link.lag_ns / 1'000'000);
  return ms == 0 ? 1 : ms;
}

void Tree::LinkAdded(PeerConnection& link, bool first_link) {
  const PublicKey& key = link.key();
  if (first_link) {
    sent_[key].clear();
  } else {
    // sent_ is kept per peer, not per link, so an extra link is given again all that the peer was
    // sent before.
    for (const PublicKey& k : sent_[key]) {
      if (auto it = infos_.find(k); it != infos_.end())
        link.SendDirect(AnnounceFrame(it->second.info), FrameType::kAnnounce);
    }
  }
  link.lag_ns = kUnknownLatencyNs;
  auto it = requests_.find(key);
  // Links of one peer share the pending request. A new one here would make answers already on
  // their way over the other links fail the match in HandleSigRes.
  if (it == requests_.end()) it = requests_.emplace(key, NewReq()).first;
  SendReq(link, it->second, NowNs());
}

// The announcements learned from the peer stay until they expire; dropping responses_ is what
// stops Fix from choosing it as a new parent.
void Tree::PeerRemoved(const PublicKey& key) {
  sent_.erase(key);
  requests_.erase(key);
  responses_.erase(key);
  coords_.erase(key);
}

void Tree::SendReq(PeerConnection& link, const SigReq& req, int64_t now_ns) {
  std::vector<uint8_t> body;
  EncodeSigReq(body, req);
  link.responded = false;
  link.sigreq_sent_ns = now_ns;
  link.SendDirect(FrameOf(FrameType::kSigReq, body), FrameType::kSigReq);
}

SigReq Tree::NewReq() const {
  SigReq req;
  req.nonce = RandomU64();
  auto it = infos_.find(self_);
  // One above our current seq, so that an announcement built from the answer beats the present one
  // in Update.
  req.seq = (it == infos_.end() ? 0 : it->second.info.res.req.seq) + 1;
  return req;
}

SigRes Tree::Answer(const PeerConnection& link, const SigReq& req) const {
  SigRes res;
  res.req = req;
  res.port = link.port;
  res.psig = Sign(priv_, TreeSigBytes(link.key(), self_, req, res.port));
  return res;
}

void Tree::HandleSigRes(PeerConnection& link, const SigRes& res, int64_t now_ns) {
  auto req = requests_.find(link.key());
  if (req == requests_.end() || !(req->second == res.req)) return;
  // The first answer is kept for Fix. Answers over the peer's other links still get past this
  // point, because each link measures its own latency, once per request.
  responses_.try_emplace(link.key(), res);
  if (link.responded) return;
  link.responded = true;
  const int64_t rtt = std::max<int64_t>(0, now_ns - link.sigreq_sent_ns);
  if (link.lag_ns == kUnknownLatencyNs) {
    link.lag_ns = 2 * rtt;  // new links start with a penalty, for stability
  } else {
    const int64_t prev = link.lag_ns;
    // Moving average with the sample capped at twice the old value, so one slow answer raises it
    // by an eighth at most: from 80 ms, a 400 ms sample counts as 160 and gives 70 + 20 = 90.
    link.lag_ns = prev * 7 / 8 + std::min(rtt, 2 * prev) / 8;
  }
}

bool Tree::Update(const Announce& ann, int64_t now_ns, const PublicKey* from) {
  auto it = infos_.find(ann.key);
  if (it != infos_.end()) {
    const Announce& cur = it->second.info;
    // The same rule on every node, or peers would bounce infos forever.
    if (cur.res.req.seq > ann.res.req.seq) return false;
    // On equal seq the lower parent key wins, then the lower nonce. An identical announcement is
    // refused, so it causes no resend.
    if (cur.res.req.seq == ann.res.req.seq) {
      if (KeyLess(cur.parent, ann.parent)) return false;
      if (!KeyLess(ann.parent, cur.parent) && !(ann.res.req.nonce < cur.res.req.nonce)) return false;
    }
  } else {
    if (infos_.size() >= kMaxInfos) return false;
    // The limits apply to keys not yet in the table, so known ones can still be updated when it is
    // full. Our own key doesn't count against a peer's share.
    if (from && ann.key != self_ && introduced_[*from] >= kMaxInfosPerPeer) return false;
  }
  // Nobody has the new version yet, so SendAnnounces will offer it again to each peer that needs
  // it.
  for (auto& [peer, sent] : sent_) sent.erase(ann.key);
  // Coordinates follow parents and ports only: a refresh that keeps both keeps them.
  if (it == infos_.end() || it->second.info.parent != ann.parent ||
      it->second.info.res.port != ann.res.port) {
    coords_.clear();
  }
  if (it == infos_.end()) {
    it = infos_.emplace(ann.key, Entry{}).first;
    if (from && ann.key != self_) {
      it->second.introduced_by = *from;
      ++introduced_[*from];
    }
  }
  Entry& e = it->second;
  e.info = ann;
  e.timer_ns = now_ns + (ann.key == self_ ? kRouterRefreshNs : kRouterTimeoutNs);
  return true;
}

void Tree::HandleAnnounce(PeerConnection& link, const Announce& ann, int64_t now_ns) {
  auto& sent = sent_[link.key()];
  if (Update(ann, now_ns, &link.key())) {
    // A peer remembers a newer info of ours (we restarted): re-sign above it. Our
    // requests still carry the seq we started with, so no answer to them could be
    // used and the refresh would pass through a second of being our own root, with
    // no route to anyone; ask again at once, above the remembered seq.
    if (ann.key == self_) {
      refresh_ = true;
      SendReqs(now_ns);
    }
    sent.insert(ann.key);
    return;
  }
  auto it = infos_.find(ann.key);
  if (it == infos_.end()) return;  // over the table limit
  sent.insert(ann.key);
  if (!SameInfo(it->second.info, ann)) link.SendDirect(AnnounceFrame(it->second.info), FrameType::kAnnounce);
}

void Tree::Forget(const PublicKey& key) {
  auto it = infos_.find(key);
  if (it == infos_.end()) return;
  // Gives the introducing peer its share of the table back.
  if (auto q = introduced_.find(it->second.introduced_by); q != introduced_.end() && --q->second == 0) {
    introduced_.erase(q);
  }
  infos_.erase(it);
  for (auto& [peer, sent] : sent_) sent.erase(key);
  coords_.clear();
}

void Tree::Expire(int64_t now_ns) {
  std::vector<PublicKey> expired;
  for (auto& [key, e] : infos_) {
    if (e.timer_ns > now_ns) continue;
    if (key == self_) {
      refresh_ = true;
      // Our own entry is kept and only marked for refresh. The timer is parked until Update stores
      // a new announcement and sets it again.
      e.timer_ns = INT64_MAX;
    } else {
      expired.push_back(key);
    }
  }
  // Done after the loop because Forget erases from infos_, which would invalidate the iterator in
  // use.
  for (const auto& key : expired) Forget(key);
}

void Tree::Maintain(int64_t now_ns) {
  // Becoming root takes two rounds: Fix sets do_root1_ in one, and it turns into do_root2_ in the
  // next, which leaves time for a peer's answer to arrive.
  do_root2_ = do_root2_ || do_root1_;
  Expire(now_ns);
  coords_.clear();
  Fix(now_ns);
  SendAnnounces();
}

// Follows parents until a key repeats or is unknown; root is the last known key reached and depth
// the number of steps. For A under B under root C, three keys are seen and depth is 2.
Tree::RootDepth Tree::FindRoot(const PublicKey& key) const {
  RootDepth out;
  std::unordered_set<PublicKey, KeyHash> seen;
  PublicKey next = key;
  for (;;) {
    if (seen.contains(next)) break;
    auto it = infos_.find(next);
    if (it == infos_.end()) break;
    if (seen.size() == kMaxTreeDepth) {
      out.too_deep = true;
      break;
    }
    seen.insert(next);
    out.through_self |= next == self_;
    out.root = next;
    next = it->second.info.parent;
  }
  out.depth = seen.empty() ? 0 : seen.size() - 1;
  return out;
}

uint64_t Tree::MinCost(const PublicKey& key, uint64_t depth) const {
  uint64_t best = ~uint64_t{0};
  if (const PeerEntry* e = peers_.Find(key)) {
    for (const auto& l : e->links) best = std::min(best, depth * Cost(*l));
  }
  return best;
}

// The lowest root key wins. Among peers with the same root the current parent is kept, unless a
// refresh is due and another costs less than half: against 100, 49 wins and 50 does not. If the
// current parent is out of the running, plain lower cost decides.
void Tree::Fix(int64_t now_ns) {
  PublicKey best_root = self_, best_parent = self_;
  uint64_t best_cost = ~uint64_t{0};
  const PublicKey parent = SelfParent();
  if (peers_.Has(parent) && infos_.contains(self_)) {
    RootDepth rd = FindRoot(self_);
    if (!rd.too_deep && KeyLess(rd.root, best_root)) {
      best_root = rd.root;
      best_parent = parent;
      best_cost = MinCost(parent, rd.depth);
    }
  }
  for (const auto& [pk, res] : responses_) {
    if (!infos_.contains(pk)) continue;
    RootDepth rd = FindRoot(pk);
    if (rd.through_self || rd.too_deep) continue;  // would loop through us, or hang off a bogus chain
    const uint64_t cost = MinCost(pk, rd.depth);
    if (KeyLess(rd.root, best_root)) {
      best_root = rd.root;
      best_parent = pk;
      best_cost = cost;
    } else if (rd.root != best_root) {
      continue;
    }
    if ((refresh_ && cost * 2 < best_cost) || (best_parent != parent && cost < best_cost)) {
      best_root = rd.root;
      best_parent = pk;
      best_cost = cost;
    }
  }
  if (!(refresh_ || do_root1_ || do_root2_ || parent != best_parent)) return;
  auto res = responses_.find(best_parent);
  // Update can still refuse the answer; control then falls through to the steps towards becoming
  // root.
  if (res != responses_.end() && best_root != self_ && UseResponse(best_parent, res->second, now_ns)) {
    refresh_ = do_root1_ = do_root2_ = false;
    // Our seq has moved on, so the answers in hand are used up and new ones must be requested.
    SendReqs(now_ns);
  } else if (do_root2_) {
    BecomeRoot(now_ns);
    refresh_ = do_root1_ = do_root2_ = false;
    SendReqs(now_ns);
  } else if (!do_root1_) {
    do_root1_ = true;
  }
}

bool Tree::UseResponse(const PublicKey& parent, const SigRes& res, int64_t now_ns) {
  Announce ann;
  ann.key = self_;
  ann.parent = parent;
  ann.res = res;
  // The same values in the same order as the parent signed in Answer, so both signatures cover the
  // same bytes.
  ann.sig = Sign(priv_, TreeSigBytes(self_, parent, res.req, res.port));
  return Update(ann, now_ns, nullptr);
}

void Tree::BecomeRoot(int64_t now_ns) {
  Announce ann;
  ann.key = ann.parent = self_;
  ann.res.req = NewReq();
  ann.res.port = 0;
  ann.sig = Sign(priv_, TreeSigBytes(self_, self_, ann.res.req, 0));
  // A root is its own parent, so one signature serves for both.
  ann.res.psig = ann.sig;
  Update(ann, now_ns, nullptr);
}

void Tree::SendReqs(int64_t now_ns) {
  requests_.clear();
  responses_.clear();
  for (const auto& [key, entry] : peers_.all()) {
    const SigReq req = NewReq();
    requests_[key] = req;
    for (const auto& l : entry.links) SendReq(*l, req, now_ns);
  }
}

// Returned root first, so that SendAnnounces sends ancestors before the nodes below them.
std::vector<PublicKey> Tree::Ancestry(const PublicKey& key) const {
  std::vector<PublicKey> anc;
  std::unordered_set<PublicKey, KeyHash> seen;
  PublicKey here = key;
  while (anc.size() < kMaxTreeDepth && !seen.contains(here)) {
    auto it = infos_.find(here);
    if (it == infos_.end()) break;
    anc.push_back(here);
    seen.insert(here);
    here = it->second.info.parent;
  }
  std::reverse(anc.begin(), anc.end());
  return anc;
}

void Tree::SendAnnounces() {
  const std::vector<PublicKey> self_anc = Ancestry(self_);
  for (auto& [peer_key, sent] : sent_) {
    const PeerEntry* entry = peers_.Find(peer_key);
    if (!entry) continue;
    std::vector<const Announce*> out;
    auto take = [&](const std::vector<PublicKey>& keys) {
      for (const PublicKey& k : keys) {
        // Skips what the peer already has, and also the ancestors that the two chains share, which
        // the first call has just marked.
        if (!sent.insert(k).second) continue;
        if (auto it = infos_.find(k); it != infos_.end()) out.push_back(&it->second.info);
      }
    };
    take(self_anc);
    take(Ancestry(peer_key));
    for (const Announce* ann : out) {
      for (const auto& l : entry->links) l->SendDirect(AnnounceFrame(*ann), FrameType::kAnnounce);
    }
  }
}

const Announce* Tree::Info(const PublicKey& key) const {
  auto it = infos_.find(key);
  return it == infos_.end() ? nullptr : &it->second.info;
}

PublicKey Tree::SelfParent() const {
  auto it = infos_.find(self_);
  return it == infos_.end() ? PublicKey{} : it->second.info.parent;
}

// Returns the ports from the root down to key. Loops, dead ends and overlong chains give an empty
// path, which is also what the root has. Results are cached, empty ones included, so coords_ must
// be cleared whenever a parent or port changes.
const Path& Tree::Coords(const PublicKey& key) {
  auto cached = coords_.find(key);
  if (cached != coords_.end()) return cached->second;
  Path ports;
  std::unordered_set<PublicKey, KeyHash> seen;
  PublicKey next = key;
  for (;;) {
    if (seen.contains(next) || seen.size() == kMaxTreeDepth) {
      ports.clear();  // a loop, or deeper than any real tree
      break;
    }
    auto it = infos_.find(next);
    if (it == infos_.end()) {
      ports.clear();  // a dead end
      break;
    }
    seen.insert(next);
    if (it->second.info.parent == next) break;  // the root
    ports.push_back(it->second.info.res.port);
    next = it->second.info.parent;
  }
  std::reverse(ports.begin(), ports.end());
  return coords_.emplace(key, std::move(ports)).first->second;
}

// Tree hops between two positions: both lengths, less two for each leading port they share. For
// 1,2,3 and 1,4 that is 5 - 2 = 3, two steps up and one down.
uint64_t Tree::Dist(std::span<const uint64_t> dest, const PublicKey& key) {
  const Path& kp = Coords(key);
  const size_t end = std::min(kp.size(), dest.size());
  uint64_t dist = kp.size() + dest.size();
  for (size_t i = 0; i < end && kp[i] == dest[i]; ++i) dist -= 2;
  return dist;
}

std::vector<PublicKey> Tree::Keys() const {
  std::vector<PublicKey> out;
  out.reserve(infos_.size());
  for (const auto& [k, e] : infos_) out.push_back(k);
  return out;
}

}  // namespace quorval::ygg::network
