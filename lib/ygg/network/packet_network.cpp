// SPDX-License-Identifier: GPL-3.0-or-later
#include "lib/ygg/network/packet_network.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "lib/base/wake_batch.h"
#include "lib/base/wipe.h"
#include "lib/ygg/network/bloom.h"
#include "lib/ygg/network/crypto.h"
#include "lib/ygg/network/frame_reader.h"
#include "lib/ygg/network/messages.h"

namespace quorval::ygg::network {
namespace {

constexpr auto kTimerTick = std::chrono::milliseconds(200);
constexpr int64_t kMaintenanceNs = 1'000'000'000;
// The timer's shortest sleep: early deadlines this close together share one wake-up.
constexpr int64_t kMinWaitNs = 5'000'000;
// Extra routing rounds after a link comes up, so the tree takes the new peer (and lookups can
// travel) within tens of milliseconds instead of at the next one-second round.
constexpr int64_t kLinkRoundsNs[] = {50'000'000, 100'000'000, 200'000'000};

// Lets the initializer list run InitCrypto before PublicOf derives self_; a call in the
// constructor body would come too late.
const PrivateKey& Prepared(const PrivateKey& key) {
  InitCrypto();
  return key;
}

Status Malformed(const char* what) { return Fail(std::string("ironwood: malformed ") + what); }

}  // namespace

PacketNetwork::PacketNetwork(PacketNetworkConfig config)
    : max_message_(config.max_message_size),
      self_(PublicOf(Prepared(config.private_key))),
      deliver_(std::move(config.deliver)),
      maintain_(std::move(config.maintain)),
      on_tick_(std::move(config.on_tick)),
      router_(config.private_key, config.bloom_transform, config.path_notify) {
  quorval::Wipe(config.private_key.data(), config.private_key.size());
  router_.SetRetryWake([this] {
    std::lock_guard lock(mu_);
    retry_wake_ = true;
    cv_.notify_all();
  });
  timers_ = std::thread([this] { RunTimers(); });
}

// HandleConn uses members until it lowers active_links_, so destruction waits for that. Running
// this on a link's thread or the timer thread would make it wait for itself.
PacketNetwork::~PacketNetwork() {
  Close();
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return active_links_ == 0; });
  lock.unlock();
  if (timers_.joinable()) timers_.join();
}

void PacketNetwork::Close() {
  std::vector<std::shared_ptr<PeerConnection>> links;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    closing_ = true;
    // Copied under the lock that sets closed_: a link is either in this copy or HandleConn sees
    // closed_ and refuses it.
    links = links_;
    cv_.notify_all();
  }
  for (auto& l : links) l->Stop();
}

void PacketNetwork::WaitForRoom(size_t payload_bytes) {
  // Beyond this the packet goes on and the queue drops as it always did.
  constexpr int64_t kMaxWaitNs = 100'000'000;
  thread_local std::vector<std::shared_ptr<PeerConnection>> links;
  {
    std::lock_guard lock(mu_);
    links = links_;
  }
  const int64_t until = CoarseNowNs() + kMaxWaitNs;
  for (auto& l : links) l->WaitForRoom(payload_bytes + kNetworkOverhead, until);
  links.clear();
}

void PacketNetwork::RunTimers() {
  int64_t next_maintenance = 0;  // the first round runs at once
  int64_t link_round = 0;        // next extra round after a new link; 0: none
  size_t link_rounds = 0;
  // Kept across rounds, so a round allocates nothing.
  std::vector<std::shared_ptr<PeerConnection>> links;
  std::unique_lock lock(mu_);
  while (!closed_) {
    retry_wake_ = false;
    const bool link_added = std::exchange(link_added_, false);
    links = links_;
    lock.unlock();
    const int64_t now = NowNs();
    for (auto& l : links) l->CheckTimers(now);
    if (link_added) {
      link_rounds = 0;
      link_round = now + kLinkRoundsNs[0];
    }
    if (now >= next_maintenance) {
      router_.Maintain();
      if (maintain_) maintain_(now);
      next_maintenance = now + kMaintenanceNs;
    } else if (link_round != 0 && now >= link_round) {
      router_.Maintain();
    }
    if (link_round != 0 && now >= link_round) {
      ++link_rounds;
      link_round = link_rounds < std::size(kLinkRoundsNs) ? now + kLinkRoundsNs[link_rounds] : 0;
    }
    // Early lookup retries run on their own short deadlines, not the tick.
    const int64_t next_retry = router_.RetryLookups();
    const int64_t next_tick = on_tick_ ? on_tick_(now) : 0;
    links.clear();
    lock.lock();
    auto wait = std::chrono::nanoseconds(kTimerTick);
    // Deadlines closer than a few milliseconds share one wake-up, so many lookups in flight
    // cannot keep the timer spinning.
    const auto until = [](int64_t deadline) {
      return std::chrono::nanoseconds(std::max<int64_t>(deadline - NowNs(), kMinWaitNs));
    };
    if (link_round != 0) wait = std::min(wait, until(link_round));
    if (next_retry != 0) wait = std::min(wait, until(next_retry));
    if (next_tick != 0) wait = std::min(wait, until(next_tick));
    cv_.wait_for(lock, wait, [&] { return closed_ || retry_wake_ || link_added_; });
  }
}

Status PacketNetwork::HandleConn(const PublicKey& peer, ByteStream& stream, uint8_t priority) {
  if (peer == self_) {
    stream.Close();
    return Fail("ironwood: link to self");
  }
  auto link = std::make_shared<PeerConnection>(peer, stream, priority, link_order_++, max_message_, send_drops_);
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      stream.Close();
      return Fail(Error::Closed());
    }
    links_.push_back(link);
    ++active_links_;
  }
  router_.AddLink(link);
  {
    std::lock_guard lock(mu_);
    link_added_ = true;
    cv_.notify_all();
  }
  // Frames queued before this thread starts are not lost, since RunWriter checks the queues before
  // its first sleep. Stop must precede the join below, or an idle writer would never wake.
  std::thread writer([&link] { link->RunWriter(); });
  Status st = ReadLoop(*link);
  router_.RemoveLink(link);
  link->Stop();
  writer.join();
  // Others may still hold the link (timers, the router); the stream is the caller's once we return.
  link->DetachStream();
  // The link's own failure, such as a timeout or a write error, replaces the read error that
  // followed from it; closing the layer overrides both.
  if (auto failure = link->failure()) st = Fail(*failure);
  std::lock_guard lock(mu_);
  if (closed_) st = Fail(Error::Closed());
  std::erase(links_, link);
  --active_links_;
  cv_.notify_all();
  return st;
}

Status PacketNetwork::ReadLoop(PeerConnection& link) {
  // Frames that came in one read are handed on as one batch: whoever they wake
  // is woken once, before the next read may block (or after a batch's worth).
  constexpr int kFramesPerBatch = 32;
  FrameReader reader(max_message_);
  WakeBatch batch;
  for (int frames = 0;; ++frames) {
    if (frames == kFramesPerBatch || !reader.HasFrame()) {
      WakeBatch::Flush();
      frames = 0;
    }
    auto frame = reader.Next(link.stream());
    if (!frame) return Fail(frame.error());
    if (auto st = Dispatch(link, *frame); !st) return st;
  }
}

Status PacketNetwork::Dispatch(PeerConnection& link, std::span<const uint8_t> frame) {
  const uint8_t type = frame[0];
  const std::span<const uint8_t> body = frame.subspan(1);
  // Runs for every type, so even a keepalive clears the read deadline. The length prefix is
  // counted too: a 200-byte frame adds 202.
  link.NoteReceived(static_cast<FrameType>(type), frame.size() + UvarintSize(frame.size()));
  switch (static_cast<FrameType>(type)) {
    case FrameType::kDummy:
    case FrameType::kKeepAlive:
      return Ok();
    case FrameType::kSigReq: {
      SigReq req;
      if (!DecodeSigReq(body, req)) return Malformed("SigReq");
      router_.HandleSigReq(link, req);
      return Ok();
    }
    case FrameType::kSigRes: {
      SigRes res;
      if (!DecodeSigRes(body, res)) return Malformed("SigRes");
      if (!CheckSigRes(res, self_, link.key())) return Fail("ironwood: bad SigRes signature");
      router_.HandleSigRes(link, res);
      return Ok();
    }
    case FrameType::kAnnounce: {
      Announce ann;
      if (!DecodeAnnounce(body, ann)) return Malformed("Announce");
      if (!CheckAnnounce(ann)) return Fail("ironwood: bad Announce signature");
      router_.HandleAnnounce(link, ann);
      return Ok();
    }
    case FrameType::kBloom: {
      Bloom bloom;
      if (!Bloom::Decode(body, bloom)) return Malformed("Bloom");
      router_.HandleBloom(link, bloom);
      return Ok();
    }
    case FrameType::kPathLookup: {
      PathLookup lookup;
      if (!DecodePathLookup(body, lookup)) return Malformed("PathLookup");
      router_.HandleLookup(link, lookup);
      return Ok();
    }
    case FrameType::kPathNotify: {
      PathNotify notify;
      if (!DecodePathNotify(body, notify)) return Malformed("PathNotify");
      // No signature check here, unlike SigRes and Announce: Pathfinder::HandleNotify makes it
      // where the notify ends, not at each relay.
      router_.HandleNotify(notify);
      return Ok();
    }
    case FrameType::kPathBroken: {
      PathBroken broken;
      if (!DecodePathBroken(body, broken)) return Malformed("PathBroken");
      router_.HandleBroken(broken);
      return Ok();
    }
    case FrameType::kTraffic: {
      TrafficView tr;
      if (!DecodeTraffic(body, tr)) return Malformed("Traffic");
      // Runs on this link's reading thread, so a slow deliver_ holds up the link's later frames.
      if (router_.HandleTraffic(tr) && deliver_) deliver_(tr.source, tr.payload);
      return Ok();
    }
  }
  // An unknown type is an error, not skipped, and so ends the link.
  return Fail("ironwood: unrecognized message type " + std::to_string(type));
}

}  // namespace quorval::ygg::network
