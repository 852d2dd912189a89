// SPDX-License-Identifier: GPL-3.0-or-later
// One peering's sending side and liveness state. Protocol frames go out
// directly and in order; droppable frames (lookups, notifies, broken-path
// notices, traffic) wait in a bounded flow queue. A writer thread drains both
// into batched stream writes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "lib/base/error.h"
#include "lib/ygg/network/clock.h"
#include "lib/ygg/network/flow_queue.h"
#include "lib/ygg/network/packet.h"
#include "lib/ygg/network/wire.h"
#include "lib/ygg/types/keys.h"
#include "lib/ygg/types/stream.h"

namespace quorval::ygg::network {

constexpr int64_t kKeepAliveDelayNs = 1'000'000'000;
constexpr int64_t kPeerTimeoutNs = 3'000'000'000;

// Owned by shared pointers (the network's list, the router), so that a wake put off
// to the end of a batch never reaches a link that is gone.
class PeerConnection : public std::enable_shared_from_this<PeerConnection> {
 public:
  // dropped: where the send queue counts the frames it drops (shared by a network's links).
  PeerConnection(const PublicKey& key, ByteStream& stream, uint8_t priority, uint64_t order,
                 size_t max_message, std::shared_ptr<std::atomic<uint64_t>> dropped = nullptr);

  const PublicKey& key() const { return key_; }
  uint8_t priority() const { return priority_; }
  uint64_t order() const { return order_; }
  ByteStream& stream() { return stream_; }

  // Protocol frames (complete, length prefix included); never dropped.
  void SendDirect(Packet frame, FrameType type);
  // Droppable frames; a frame whose length exceeds the limit is discarded.
  void SendQueued(Packet frame, const PublicKey& source, const PublicKey& dest);
  // Waits, until the deadline at most, while the send queue could not take `bytes`
  // more without dropping. For our own traffic only, with no lock held: forwarded
  // frames must never hold up the link they arrived on.
  void WaitForRoom(size_t bytes, int64_t until_ns);

  // Liveness bookkeeping for every received frame (reader thread).
  void NoteReceived(FrameType type, size_t bytes);
  // Timer work: closes the link when the read deadline passed, sends a due
  // keepalive. Returns false once the link is stopping.
  bool CheckTimers(int64_t now_ns);

  // The writer thread's body; returns when the link stops.
  void RunWriter();
  // Closes the stream and wakes the writer. Idempotent, any thread.
  void Stop(std::optional<Error> reason = std::nullopt);
  // Called once the link's owner is about to free the stream: later Stop
  // calls (timers, Close) no longer touch it.
  void DetachStream();
  // Why the link stopped from this side (timeout, write failure), if it did.
  std::optional<Error> failure() const;

  uint64_t rx_bytes() const { return rx_.load(std::memory_order_relaxed); }
  uint64_t tx_bytes() const { return tx_.load(std::memory_order_relaxed); }

  // Router bookkeeping, guarded by the router's mutex.
  uint64_t port = 0;
  int64_t lag_ns = 0;
  bool responded = false;
  int64_t sigreq_sent_ns = 0;

 private:
  void WriteBatch(std::unique_lock<std::mutex>& lock);
  void WakeWriter(std::unique_lock<std::mutex>& lock);
  void CloseStream();

  const PublicKey key_;
  ByteStream& stream_;
  const uint8_t priority_;
  const uint64_t order_;
  const size_t max_message_;
  std::shared_ptr<std::atomic<uint64_t>> dropped_;
  std::condition_variable room_cv_;  // the writer took frames out of the send queue
  int room_waiters_ = 0;

  // Guards closing against the stream's owner freeing it (see DetachStream).
  std::mutex stream_mu_;
  bool stream_attached_ = true;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<Packet, FrameType>> direct_;
  size_t direct_bytes_ = 0;
  FlowQueue<Packet> queued_;
  bool stopping_ = false;
  bool writer_waiting_ = false;
  std::optional<Error> failure_;

  // Monotonic ns; 0 = not armed.
  std::atomic<int64_t> deadline_ns_{0};
  std::atomic<int64_t> keepalive_ns_{0};
  std::atomic<uint64_t> rx_{0};
  std::atomic<uint64_t> tx_{0};
};

}  // namespace quorval::ygg::network
