// SPDX-License-Identifier: GPL-3.0-or-later
// The stack's link endpoint: a bounded queue of outbound packets, filled by the
// interface's output function and emptied by the outbound pump.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "lib/base/context.h"

struct pbuf;

namespace quorval::overlay {

class OutboundQueue {
 public:
  static constexpr size_t kQueueLength = 512;
  static constexpr size_t kMTU = 65535;

  OutboundQueue();
  ~OutboundQueue();
  OutboundQueue(const OutboundQueue&) = delete;
  OutboundQueue& operator=(const OutboundQueue&) = delete;

  // Queues a reference to p (single, non-volatile pbuf); called with the core lock
  // held. False when the queue is full or closed: the packet is dropped.
  bool Push(pbuf* p);
  // The next packet, waiting for one; nullptr once ctx has ended or the link is
  // closed. The caller frees the returned pbuf.
  pbuf* Pop(const Context& ctx);
  // Wakes Pop and WaitRoom so they look at their closing signal again.
  void Wake();
  // Waits while the queue is full and somebody still empties it, so a fast sender
  // is slowed to the pipe's pace instead of losing packets.
  void WaitRoom();
  // The consumer has stopped for good; senders no longer wait for room.
  void ConsumerGone();
  // Drops every queued packet; later pushes are refused.
  void Close();
  // Packets refused because the queue was full, so far.
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable room_;
  std::vector<pbuf*> ring_;
  size_t head_ = 0;
  size_t count_ = 0;
  bool closed_ = false;
  bool consumer_gone_ = false;
  bool pump_waiting_ = false;
  std::atomic<size_t> queued_{0};  // count_, readable without the lock
  std::atomic<uint64_t> dropped_{0};
  int room_waiters_ = 0;
};

}  // namespace quorval::overlay
