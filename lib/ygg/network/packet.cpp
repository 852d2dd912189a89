#include "lib/ygg/network/packet.h"

#include <mutex>
#include <new>
#include <vector>

namespace quorval::ygg::network {
namespace {

// Free list of kPooledCapacity buffers. Buffers often move between threads (a
// link's reader fills one, another link's writer releases it), so each thread
// keeps a small cache and trades with the shared list in batches.
class SharedPool {
 public:
  static constexpr size_t kMaxCached = 4096;

  // Moves up to n buffers into out.
  void Take(std::vector<uint8_t*>& out, size_t n) {
    std::lock_guard lock(mu_);
    while (n-- > 0 && !free_.empty()) {
      out.push_back(free_.back());
      free_.pop_back();
    }
  }
  // Takes the last n buffers of in (freeing what does not fit).
  void Give(std::vector<uint8_t*>& in, size_t n) {
    std::lock_guard lock(mu_);
    while (n-- > 0 && !in.empty()) {
      if (free_.size() < kMaxCached) {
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

SharedPool& Shared() {
  static SharedPool* pool = new SharedPool();  // outlives every thread's cache
  return *pool;
}

class LocalCache {
 public:
  static constexpr size_t kBatch = 32;
  static constexpr size_t kMax = 2 * kBatch;

  ~LocalCache() { Shared().Give(bufs_, bufs_.size()); }

  uint8_t* Get() {
    if (bufs_.empty()) Shared().Take(bufs_, kBatch);
    if (bufs_.empty()) return new uint8_t[Packet::kPooledCapacity];
    uint8_t* b = bufs_.back();
    bufs_.pop_back();
    return b;
  }
  void Put(uint8_t* b) {
    if (bufs_.size() >= kMax) Shared().Give(bufs_, kBatch);
    bufs_.push_back(b);
  }

 private:
  std::vector<uint8_t*> bufs_;
};

LocalCache& Pool() {
  thread_local LocalCache cache;
  return cache;
}

}  // namespace

Packet Packet::Make(size_t headroom, size_t size) {
  Packet p;
  const size_t need = headroom + size;
  if (need <= kPooledCapacity) {
    p.buf_ = Pool().Get();
    p.cap_ = kPooledCapacity;
  } else {
    p.buf_ = new uint8_t[need];
    p.cap_ = need;
  }
  p.off_ = headroom;
  p.len_ = size;
  return p;
}

Packet Packet::Copy(std::span<const uint8_t> bytes, size_t headroom) {
  Packet p = Make(headroom, bytes.size());
  if (!bytes.empty()) std::memcpy(p.data(), bytes.data(), bytes.size());
  return p;
}

void Packet::Release() {
  if (!buf_) return;
  if (cap_ == kPooledCapacity) {
    Pool().Put(buf_);
  } else {
    delete[] buf_;
  }
  buf_ = nullptr;
  cap_ = off_ = len_ = 0;
}

}  // namespace quorval::ygg::network
