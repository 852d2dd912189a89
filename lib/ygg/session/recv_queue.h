// Decrypted session payloads waiting for ReadFrom: byte-bounded, dropping the
// oldest packet of the busiest sender when full.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <span>

#include "lib/base/error.h"
#include "lib/ygg/keys.h"
#include "lib/ygg/network/flow_queue.h"
#include "lib/ygg/network/packet.h"
#include "lib/ygg/session/network_layer.h"

namespace quorval::ygg::session {

class RecvQueue {
 public:
  explicit RecvQueue(size_t limit);

  void Push(const PublicKey& from, Packet payload);
  // Blocks for the next payload; copies as much as fits into buf.
  Result<size_t> Pop(std::span<uint8_t> buf, PublicKey& from);
  // Wakes every Pop with a closed error; later pushes are dropped.
  void Close();
  // Payloads dropped to stay within the limit so far.
  uint64_t drops() const { return drops_.load(std::memory_order_relaxed); }

 private:
  struct Item {
    Packet payload;
    PublicKey from{};
  };

  std::mutex mu_;
  std::condition_variable cv_;
  FlowQueue<Item> queue_;
  size_t waiting_ = 0;
  bool closed_ = false;
  std::atomic<uint64_t> drops_{0};
};

}  // namespace quorval::ygg::session
