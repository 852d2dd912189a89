// SPDX-License-Identifier: GPL-3.0-or-later
// Path finding: lookups multicast along the tree, signed notifies routed back,
// broken-path notices, the known paths (key → coordinates) and the rumors
// (lookups in flight, each holding the newest packet waiting for its answer).
// Called under the router's mutex.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/ygg/network/key_hash.h"
#include "lib/ygg/network/messages.h"
#include "lib/ygg/network/packet.h"
#include "lib/ygg/types/keys.h"

namespace quorval::ygg::network {

class Router;

constexpr int64_t kPathTimeoutNs = 60'000'000'000;
constexpr int64_t kPathThrottleNs = 1'000'000'000;
// Lookups this node keeps in flight at once; beyond it new destinations wait.
constexpr size_t kMaxRumors = 4096;
// Of those, the ones answering senders we do not know (their source key is
// unauthenticated): the rest stays free for our own traffic.
constexpr size_t kMaxReplyRumors = 256;
// Lookups for a reply's rumor (the first and the repeats while it waits): an
// Ack is sent once, so a few tries ride out Bloom filters that lag the tree,
// without letting forged traffic multiply into a minute of lookups.
constexpr int kReplyLookups = 3;
// A lookup of our own sent before the first link is up, or before the Bloom
// filters have settled on a new link, reaches no one; waiting for the next
// one-second round (or for the application to send again, five seconds for a
// WireGuard handshake) is what makes connecting slow. So it is sent again
// after these delays, counted from the first try and again from each new link;
// then the one-second rounds take over.
constexpr int64_t kEarlyRetryNs[] = {50'000'000, 100'000'000, 200'000'000, 400'000'000};
// Rounds for a lookup of ours with nothing waiting in the rumor (the packet
// waits a layer above): enough to outlast a slow first link, then the next
// write asks again.
constexpr int kOwnLookupsWithoutTraffic = 8;

// Why a packet goes out: our own traffic, or a reply to an unknown sender,
// which must not crowd out our own lookups nor be repeated.
enum class Origin : uint8_t { kOwn, kReply };

class Pathfinder {
 public:
  Pathfinder(const PrivateKey& key, Router& router);
  ~Pathfinder();
  Pathfinder(const Pathfinder&) = delete;
  Pathfinder& operator=(const Pathfinder&) = delete;

  // Sends a local payload (an encrypted-layer message) to dest, looking it up first if needed.
  void SendTraffic(const PublicKey& dest, Packet payload, int64_t now_ns, Origin origin = Origin::kOwn);
  // A lookup for key unless one went out less than a second ago.
  void RumorLookup(const PublicKey& key, int64_t now_ns, Origin origin = Origin::kOwn);

  void HandleLookup(const PublicKey& from_key, const PathLookup& lookup, int64_t now_ns);
  void HandleNotify(PathNotify& notify, int64_t now_ns);
  void HandleBroken(PathBroken& broken, int64_t now_ns);
  // Traffic from key reached us: its path stays fresh.
  void ResetTimeout(const PublicKey& key, int64_t now_ns);

  void Maintain(int64_t now_ns);
  // Sends the early retries that are due; returns when the next one is, 0 for none.
  int64_t RetryEarly(int64_t now_ns);
  // A link came up: lookups of ours still unanswered start their early retries again.
  void LinkAdded(int64_t now_ns);
  // Whether an early retry was scheduled since the last call (the timer must wake sooner).
  bool TakeArmed() { return std::exchange(armed_, false); }

  // Full keys whose path a notify just set; the router reports them outside its lock.
  std::vector<PublicKey>& notified() { return notified_; }
  size_t path_count() const { return paths_.size(); }
  size_t rumor_count() const { return rumors_.size(); }
  uint64_t lookups_sent() const { return lookups_sent_; }

 private:
  struct PathEntry {
    Path coords;
    uint64_t seq = 0;
    int64_t req_time_ns = 0;
    int64_t expires_ns = 0;
    Packet cached;  // last handshake message sent on this path, re-sent when it changes
    bool broken = false;
  };
  struct Rumor {
    int64_t send_time_ns = 0;
    int64_t expires_ns = 0;
    Packet traffic;
    PublicKey traffic_dest{};
    Origin origin = Origin::kOwn;
    int lookups = 0;
    PublicKey lookup_key{};  // what the lookup asks for: a full key or an address's partial one
    int early = 0;           // early retries scheduled so far
    int64_t retry_ns = 0;    // when the next early retry is due; 0: none
    bool answered = false;
  };
  void ArmEarly(Rumor& rumor, int64_t now_ns);

  void SendLookup(const PublicKey& dest, int64_t now_ns);
  // Makes room for a rumor of our own by dropping a reply's; false when there is none.
  bool EvictReplyRumor();
  void EraseExpiredRumors(int64_t now_ns);
  void Route(const PublicKey& dest, const Path& coords, Packet payload, int64_t now_ns);

  PrivateKey priv_;
  PublicKey self_;
  Router& router_;
  NotifyInfo info_;  // own signed coordinates, re-signed when they or the second change
  std::unordered_map<PublicKey, PathEntry, KeyHash> paths_;
  std::unordered_map<PublicKey, Rumor, KeyHash> rumors_;
  size_t reply_rumors_ = 0;
  std::vector<PublicKey> notified_;
  bool armed_ = false;
  uint64_t lookups_sent_ = 0;
};

}  // namespace quorval::ygg::network
