// SPDX-License-Identifier: GPL-3.0-or-later
#include "lib/ygg/network/pathfinder.h"

#include <iterator>

#include "lib/base/wipe.h"
#include "lib/ygg/network/clock.h"
#include "lib/ygg/network/crypto.h"
#include "lib/ygg/network/router.h"
#include "lib/ygg/network/traffic_frame.h"

namespace quorval::ygg::network {
namespace {

// Session Traffic (type 3) is not worth a copy per packet; handshake messages are.
bool WorthCaching(const Packet& payload) { return !payload.empty() && payload.data()[0] != 3; }

template <class Msg, class Encode>
Packet FrameOf(FrameType type, const Msg& msg, Encode encode) {
  std::vector<uint8_t> body;
  encode(body, msg);
  return Packet::Copy(MakeFrame(type, body));
}

}  // namespace

// Signs the starting coordinates so that info_.sig matches the rest of info_ from the outset;
// HandleLookup counts on that when it skips signing.
Pathfinder::Pathfinder(const PrivateKey& key, Router& router)
    : priv_(key), self_(PublicOf(key)), router_(router) {
  info_.sig = Sign(priv_, NotifySigBytes(info_.seq, info_.path));
}

Pathfinder::~Pathfinder() { quorval::Wipe(priv_.data(), priv_.size()); }

void Pathfinder::SendTraffic(const PublicKey& dest, Packet payload, int64_t now_ns, Origin origin) {
  auto it = paths_.find(dest);
  if (it != paths_.end()) {
    // Copied before the payload is moved into Route; HandleNotify sends this copy again if the
    // coordinates change.
    if (WorthCaching(payload)) it->second.cached = Packet::Copy(payload.span(), kTrafficHeadroom);
    Route(dest, it->second.coords, std::move(payload), now_ns);
    return;
  }
  RumorLookup(dest, now_ns, origin);
  auto rumor = rumors_.find(router_.blooms().Transform(dest));
  // The lookup may have been refused because the tables are full; the payload is then dropped.
  if (rumor == rumors_.end()) return;
  // A rumor holds one payload, so a newer one replaces it. The full key is kept beside it because
  // different destinations can share a transform.
  rumor->second.traffic = std::move(payload);
  rumor->second.traffic_dest = dest;
}

void Pathfinder::Route(const PublicKey& dest, const Path& coords, Packet payload, int64_t now_ns) {
  uint64_t watermark = kNoWatermark;
  const Path& from = router_.tree().Coords(self_);
  if (PeerConnection* next = router_.NextHop(coords, watermark)) {
    next->SendQueued(LocalTrafficFrame(std::move(payload), coords, from, self_, dest, watermark), self_,
                     dest);
    return;
  }
  // Without a next hop the payload is dropped. The notice built below is addressed to our own
  // coordinates, so HandleBroken marks the path and looks it up again just as for a notice from
  // another node.
  if (dest == self_) return;  // no loopback at this layer
  PathBroken broken;
  broken.path = from;
  broken.source = self_;
  broken.dest = dest;
  HandleBroken(broken, now_ns);
}

void Pathfinder::RumorLookup(const PublicKey& key, int64_t now_ns, Origin origin) {
  const PublicKey x = router_.blooms().Transform(key);
  auto it = rumors_.find(x);
  if (it != rumors_.end()) {
    // Our own interest takes over a reply's rumor and frees its slot in the reply quota. This
    // comes before the throttle, so it happens even when no new lookup is due.
    if (origin == Origin::kOwn && it->second.origin == Origin::kReply) {
      it->second.origin = Origin::kOwn;
      --reply_rumors_;
      if (!it->second.answered) ArmEarly(it->second, now_ns);
    }
    if (now_ns - it->second.send_time_ns < kPathThrottleNs) return;
  } else {
    // reply_rumors_ must equal the number of kReply entries, so each insert, takeover and erase
    // adjusts it. Replies stop at 256 and never push anything out, while our own lookup may evict
    // a reply when all 4096 places are taken.
    if (origin == Origin::kReply) {
      if (reply_rumors_ >= kMaxReplyRumors || rumors_.size() >= kMaxRumors) return;
      ++reply_rumors_;
    } else if (rumors_.size() >= kMaxRumors && !EvictReplyRumor()) {
      return;
    }
    it = rumors_.emplace(x, Rumor{}).first;
    it->second.origin = origin;
    it->second.lookup_key = key;
    if (origin == Origin::kOwn) ArmEarly(it->second, now_ns);
  }
  it->second.send_time_ns = now_ns;
  // Only a fresh request extends the rumor's life; the repeats in RetryEarly and Maintain leave
  // the expiry alone.
  it->second.expires_ns = now_ns + kPathTimeoutNs;
  ++it->second.lookups;
  SendLookup(key, now_ns);
}

// With RetryEarly adding each next delay, the retries fall about 50, 150, 350 and 750 ms after
// arming.
void Pathfinder::ArmEarly(Rumor& rumor, int64_t now_ns) {
  rumor.early = 0;
  rumor.retry_ns = now_ns + kEarlyRetryNs[0];
  armed_ = true;
}

void Pathfinder::LinkAdded(int64_t now_ns) {
  for (auto& [x, rumor] : rumors_) {
    if (rumor.origin == Origin::kOwn && !rumor.answered) ArmEarly(rumor, now_ns);
  }
}

int64_t Pathfinder::RetryEarly(int64_t now_ns) {
  constexpr int kSteps = static_cast<int>(std::size(kEarlyRetryNs));
  int64_t next = 0;
  std::vector<PublicKey> due;
  for (auto& [x, rumor] : rumors_) {
    if (rumor.retry_ns == 0) continue;
    if (rumor.origin != Origin::kOwn || rumor.answered || rumor.expires_ns <= now_ns) {
      rumor.retry_ns = 0;
      continue;
    }
    if (rumor.retry_ns <= now_ns) {
      // Moving the send time also holds back Maintain's next repeat for a second.
      rumor.send_time_ns = now_ns;
      ++rumor.lookups;
      due.push_back(rumor.lookup_key);
      ++rumor.early;
      rumor.retry_ns = rumor.early < kSteps ? now_ns + kEarlyRetryNs[rumor.early] : 0;
    }
    if (rumor.retry_ns != 0 && (next == 0 || rumor.retry_ns < next)) next = rumor.retry_ns;
  }
  // Sent after the walk, so the handlers that SendLookup runs do not execute while rumors_ is
  // being iterated.
  for (const PublicKey& key : due) SendLookup(key, now_ns);
  return next;
}

// Takes the first reply found in hash order, not the oldest, and any payload it holds goes with
// it.
bool Pathfinder::EvictReplyRumor() {
  for (auto it = rumors_.begin(); it != rumors_.end(); ++it) {
    if (it->second.origin != Origin::kReply) continue;
    rumors_.erase(it);
    --reply_rumors_;
    return true;
  }
  return false;
}

void Pathfinder::EraseExpiredRumors(int64_t now_ns) {
  for (auto it = rumors_.begin(); it != rumors_.end();) {
    if (it->second.expires_ns > now_ns) {
      ++it;
      continue;
    }
    if (it->second.origin == Origin::kReply) --reply_rumors_;
    it = rumors_.erase(it);
  }
}

void Pathfinder::SendLookup(const PublicKey& dest, int64_t now_ns) {
  // A path created less than a second ago is not looked up again.
  if (auto it = paths_.find(dest); it != paths_.end() && now_ns - it->second.req_time_ns < kPathThrottleNs) {
    return;
  }
  ++lookups_sent_;
  PathLookup lookup;
  lookup.source = self_;
  lookup.dest = dest;
  lookup.from = router_.tree().Coords(self_);
  // Our own lookup takes the same route as a received one, with ourselves as the sender.
  HandleLookup(self_, lookup, now_ns);
}

void Pathfinder::HandleLookup(const PublicKey& from_key, const PathLookup& lookup, int64_t now_ns) {
  const PublicKey x = router_.blooms().Transform(lookup.dest);
  router_.blooms().Multicast(FrameOf(FrameType::kPathLookup, lookup, EncodePathLookup), from_key, x,
                             lookup.source, lookup.dest);
  // Transforms are compared, not keys, so a partial key can reach its owner. The lookup has been
  // passed on by now either way.
  if (x != router_.blooms().Transform(self_)) return;
  const Path& coords = router_.tree().Coords(self_);
  const uint64_t seq = UnixSeconds();
  // The sequence number is the time in seconds, so lookups within one second share a signature
  // unless our coordinates change.
  if (info_.seq != seq || info_.path != coords) {
    info_.seq = seq;
    info_.path = coords;
    info_.sig = Sign(priv_, NotifySigBytes(seq, coords));
  }
  PathNotify notify;
  notify.path = lookup.from;
  notify.watermark = kNoWatermark;
  notify.source = self_;
  notify.dest = lookup.source;
  notify.info = info_;
  HandleNotify(notify, now_ns);
}

void Pathfinder::HandleNotify(PathNotify& notify, int64_t now_ns) {
  if (PeerConnection* next = router_.NextHop(notify.path, notify.watermark)) {
    next->SendQueued(FrameOf(FrameType::kPathNotify, notify, EncodePathNotify), notify.source, notify.dest);
    return;
  }
  // A path to ourselves is of no use (and would report our own key).
  if (notify.dest != self_ || notify.source == self_) return;
  auto it = paths_.find(notify.source);
  if (it != paths_.end()) {
    PathEntry& e = it->second;
    // Cheap tests come before the signature check. With seq 100 stored, a notify with 100 is
    // ignored, and so is 101 with the same coordinates, which does not extend the expiry either.
    if (notify.info.seq <= e.seq || notify.info.path == e.coords) return;
    if (!CheckNotify(notify)) return;
    e.expires_ns = now_ns + kPathTimeoutNs;
  } else {
    auto rumor = rumors_.find(router_.blooms().Transform(notify.source));
    // A notify for an unknown path counts only if we asked: without a matching rumor it is
    // ignored.
    if (rumor == rumors_.end() || !CheckNotify(notify)) return;
    rumor->second.answered = true;
    PathEntry e;
    e.req_time_ns = now_ns;
    e.expires_ns = now_ns + kPathTimeoutNs;
    // A payload for another key with the same transform stays in the rumor until its own notify
    // arrives.
    if (!rumor->second.traffic.empty() && rumor->second.traffic_dest == notify.source) {
      e.cached = std::move(rumor->second.traffic);
    }
    it = paths_.emplace(notify.source, std::move(e)).first;
  }
  PathEntry& e = it->second;
  e.coords = notify.info.path;
  e.seq = notify.info.seq;
  e.broken = false;
  notified_.push_back(notify.source);
  if (!e.cached.empty()) {
    // The path changed or just became known: send the last handshake message again.
    Packet p = std::move(e.cached);
    // The path is in place now, so this goes straight to Route. SendTraffic caches a handshake
    // message again for the next change; a session payload is sent just once.
    SendTraffic(notify.source, std::move(p), now_ns);
  }
}

void Pathfinder::HandleBroken(PathBroken& broken, int64_t now_ns) {
  if (PeerConnection* next = router_.NextHop(broken.path, broken.watermark)) {
    next->SendQueued(FrameOf(FrameType::kPathBroken, broken, EncodePathBroken), broken.source, broken.dest);
    return;
  }
  if (broken.source != self_) return;
  auto it = paths_.find(broken.dest);
  if (it == paths_.end()) return;
  // The entry stays in use with its old coordinates, but ResetTimeout no longer extends it, so it
  // expires unless a notify brings new ones.
  it->second.broken = true;
  SendLookup(broken.dest, now_ns);
}

void Pathfinder::ResetTimeout(const PublicKey& key, int64_t now_ns) {
  auto it = paths_.find(key);
  if (it != paths_.end() && !it->second.broken) it->second.expires_ns = now_ns + kPathTimeoutNs;
}

void Pathfinder::Maintain(int64_t now_ns) {
  std::erase_if(paths_, [&](const auto& kv) { return kv.second.expires_ns <= now_ns; });
  EraseExpiredRumors(now_ns);
  // A lookup can miss while the Bloom filters still lag the tree, and the
  // packet it holds may be a one-off (an Ack is not sent twice): ask again
  // each second while something waits, without extending the rumor's life;
  // a reply's only kReplyLookups times in all.
  std::vector<PublicKey> again;
  for (auto& [x, rumor] : rumors_) {
    // The count includes the first lookup, so a reply gets at most two repeats here.
    if (rumor.origin == Origin::kReply && rumor.lookups >= kReplyLookups) continue;
    if (now_ns - rumor.send_time_ns < kPathThrottleNs) continue;
    // Early retries count towards the limit of 8: after the first lookup and four early ones,
    // three of these rounds remain.
    if (rumor.traffic.empty()) {
      // Ours, with the packet held above (an address still unknown): a few rounds only.
      if (rumor.origin != Origin::kOwn || rumor.answered || rumor.lookups >= kOwnLookupsWithoutTraffic)
        continue;
    } else if (paths_.contains(rumor.traffic_dest)) {
      continue;
    }
    rumor.send_time_ns = now_ns;
    ++rumor.lookups;
    // A waiting payload names its full destination key, while lookup_key may be only an address's
    // partial one.
    again.push_back(rumor.traffic.empty() ? rumor.lookup_key : rumor.traffic_dest);
  }
  for (const PublicKey& dest : again) SendLookup(dest, now_ns);
}

}  // namespace quorval::ygg::network
