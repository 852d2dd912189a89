// SPDX-License-Identifier: GPL-3.0-or-later
// A byte-bounded FIFO of packets grouped by (source, destination) flow. When
// over its limit it drops the oldest packet of the largest flow, so one bulk
// flow cannot starve the others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "lib/base/ring.h"
#include "lib/ygg/types/keys.h"

namespace quorval::ygg::network {

template <class Item>
class FlowQueue {
 public:
  explicit FlowQueue(size_t limit) : limit_(limit) {}

  // Appends, then drops until within the limit. Returns the number of packets dropped.
  size_t Push(const PublicKey& source, const PublicKey& dest, Item item, size_t bytes) {
    Flow& f = FlowFor(source, dest);
    f.entries.push_back(Entry{next_seq_++, bytes, std::move(item)});
    f.bytes += bytes;
    bytes_ += bytes;
    ++count_;
    size_t dropped = 0;
    while (bytes_ > limit_ && count_ > 0) {
      DropOne();
      ++dropped;
    }
    return dropped;
  }

  // Removes the oldest packet of all flows.
  bool Pop(Item& out) {
    if (count_ == 0) return false;
    Flow* best = nullptr;
    for (auto& f : flows_) {
      if (!f->entries.empty() && (!best || f->entries.front().seq < best->entries.front().seq))
        best = f.get();
    }
    Take(*best, out);
    return true;
  }

  bool empty() const { return count_ == 0; }
  size_t bytes() const { return bytes_; }
  size_t count() const { return count_; }
  void Clear() {
    flows_.clear();
    bytes_ = count_ = 0;
  }

 private:
  struct Entry {
    uint64_t seq = 0;
    size_t bytes = 0;
    Item item{};
  };
  struct Flow {
    PublicKey source;
    PublicKey dest;
    Ring<Entry> entries;  // keeps its capacity: no allocation per packet
    size_t bytes = 0;
  };
  // Empty flows are kept for reuse until there are this many flows.
  static constexpr size_t kMaxIdleFlows = 32;

  Flow& FlowFor(const PublicKey& source, const PublicKey& dest) {
    for (auto& f : flows_) {
      if (f->dest == dest && f->source == source) return *f;
    }
    if (flows_.size() >= kMaxIdleFlows) {
      std::erase_if(flows_, [](const auto& f) { return f->entries.empty(); });
    }
    for (auto& f : flows_) {
      if (f->entries.empty()) {
        f->source = source;
        f->dest = dest;
        return *f;
      }
    }
    flows_.push_back(std::make_unique<Flow>());
    flows_.back()->source = source;
    flows_.back()->dest = dest;
    return *flows_.back();
  }

  void Take(Flow& f, Item& out) {
    Entry& e = f.entries.front();
    out = std::move(e.item);
    f.bytes -= e.bytes;
    bytes_ -= e.bytes;
    --count_;
    f.entries.pop_front();
  }

  void DropOne() {
    Flow* largest = nullptr;
    for (auto& f : flows_) {
      if (!f->entries.empty() && (!largest || f->bytes > largest->bytes)) largest = f.get();
    }
    Item dropped;
    Take(*largest, dropped);
  }

  size_t limit_;
  std::vector<std::unique_ptr<Flow>> flows_;
  uint64_t next_seq_ = 0;
  size_t bytes_ = 0;
  size_t count_ = 0;
};

}  // namespace quorval::ygg::network
