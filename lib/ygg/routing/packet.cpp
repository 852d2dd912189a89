#include "lib/ygg/routing/packet.h"

#include <mutex>
#include <new>
#include <vector>

namespace quorval::ygg::routing {
namespace {

// Bounded free list of kPooledCapacity buffers, shared by all threads (a buffer
// is often filled by one link's reader and released by another link's writer).
class BufferPool {
 public:
  static constexpr size_t kMaxCached = 2048;

  uint8_t* Get() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        uint8_t* b = free_.back();
        free_.pop_back();
        return b;
      }
    }
    return new uint8_t[Packet::kPooledCapacity];
  }

  void Put(uint8_t* b) {
    {
      std::lock_guard lock(mu_);
      if (free_.size() < kMaxCached) {
        free_.push_back(b);
        return;
      }
    }
    delete[] b;
  }

  ~BufferPool() {
    for (uint8_t* b : free_) delete[] b;
  }

 private:
  std::mutex mu_;
  std::vector<uint8_t*> free_;
};

BufferPool& Pool() {
  static BufferPool* pool = new BufferPool();  // outlives every static Packet
  return *pool;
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

}  // namespace quorval::ygg::routing
