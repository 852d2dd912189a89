// SPDX-License-Identifier: GPL-3.0-or-later
// Decrypted session payloads waiting for ReadFrom: byte-bounded, dropping the
// oldest packet of the busiest sender when full. While a reader is taking
// payloads but has fallen behind, the link's reader waits for room before it
// decrypts (WaitForRoom, at most kRoomWaitNs): it stops reading for that moment,
// and the sender's TCP slows down instead of our dropping what it already sent.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <span>

#include "lib/base/error.h"
#include "lib/ygg/network/flow_queue.h"
#include "lib/ygg/network/packet.h"
#include "lib/ygg/session/network_layer.h"
#include "lib/ygg/types/keys.h"

namespace quorval::ygg::session {

class RecvQueue {
 public:
  explicit RecvQueue(size_t limit);

  // How long a push waits for room, and how recent the reader's last take must be
  // for it to count as keeping up (a reader that stopped gets drops at once).
  static constexpr int64_t kRoomWaitNs = 100'000'000;
  static constexpr int64_t kReaderActiveNs = 50'000'000;

  // Returns once a payload of this size fits, the reader has not taken anything
  // for kReaderActiveNs (it stopped: no point waiting), or kRoomWaitNs passed.
  void WaitForRoom(size_t bytes);
  // Never waits: over the limit, drops as described above.
  void Push(const PublicKey& from, Packet payload);
  // Blocks for the next payload; copies as much as fits into buf.
  Result<size_t> Pop(std::span<uint8_t> buf, PublicKey& from);
  // Wakes every Pop with a closed error; later pushes are dropped.
  void Close();
  // Payloads dropped to stay within the limit so far.
  uint64_t drops() const { return drops_.load(std::memory_order_relaxed); }
  // Calls of WaitForRoom that had to wait, so far.
  uint64_t waits() const { return waits_.load(std::memory_order_relaxed); }

 private:
  struct Item {
    Packet payload;
    PublicKey from{};
  };

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable room_cv_;
  const size_t limit_;
  FlowQueue<Item> queue_;
  size_t waiting_ = 0;
  size_t room_waiters_ = 0;
  int64_t last_pop_ns_ = 0;  // when a reader last took a payload; 0: never
  bool closed_ = false;
  std::atomic<uint64_t> drops_{0};
  std::atomic<uint64_t> waits_{0};
};

}  // namespace quorval::ygg::session
