// SPDX-License-Identifier: GPL-3.0-or-later
#include "lib/base/buffer_pool.h"

#include <mutex>
#include <new>
#include <vector>

namespace quorval::buffers {
namespace {

// Idle blocks beyond this are freed: enough for every queue of a busy tunnel.
constexpr size_t kMaxShared = 4096;
constexpr size_t kBatch = 32;
constexpr size_t kMaxLocal = 2 * kBatch;

class SharedList {
 public:
  // Moves up to n blocks into out.
  void Take(std::vector<uint8_t*>& out, size_t n) {
    std::lock_guard lock(mu_);
    while (n-- > 0 && !free_.empty()) {
      out.push_back(free_.back());
      free_.pop_back();
    }
  }
  // Takes the last n blocks of in, freeing what does not fit.
  void Give(std::vector<uint8_t*>& in, size_t n) {
    std::lock_guard lock(mu_);
    while (n-- > 0 && !in.empty()) {
      if (free_.size() < kMaxShared) {
        free_.push_back(in.back());
      } else {
        delete[] in.back();
      }
      in.pop_back();
    }
  }

 private:
  std::mutex mu_;
  std::vector<uint8_t*> free_;
};

SharedList& Shared() {
  static SharedList* list = new SharedList();  // blocks may come back at any time of the process
  return *list;
}

class LocalCache {
 public:
  ~LocalCache() { Shared().Give(blocks_, blocks_.size()); }

  uint8_t* Take() {
    if (blocks_.empty()) Shared().Take(blocks_, kBatch);
    if (blocks_.empty()) return new (std::nothrow) uint8_t[kBlockSize];
    uint8_t* b = blocks_.back();
    blocks_.pop_back();
    return b;
  }
  void Give(uint8_t* b) {
    if (blocks_.size() >= kMaxLocal) Shared().Give(blocks_, kBatch);
    blocks_.push_back(b);
  }

 private:
  std::vector<uint8_t*> blocks_;
};

LocalCache& Local() {
  thread_local LocalCache cache;
  return cache;
}

}  // namespace

uint8_t* Take() { return Local().Take(); }

void Give(uint8_t* block) {
  if (block != nullptr) Local().Give(block);
}

}  // namespace quorval::buffers
