#include "core/overlay/buffer_pool.h"

#include <cstddef>
#include <mutex>
#include <new>
#include <vector>

extern "C" {
#include "lwip/pbuf.h"
}

namespace quorval::overlay {
namespace {

// Room for a 1280-byte-class datagram and its IPv6, UDP and link headers.
constexpr size_t kBufferSize = 2048;
// At most this many idle buffers are kept (the outbound queue holds 512 packets).
constexpr size_t kMaxIdle = 1024;

struct Pooled {
  pbuf_custom custom;
  alignas(std::max_align_t) uint8_t mem[kBufferSize];
};

class Pool {
 public:
  Pooled* Take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        Pooled* b = idle_.back();
        idle_.pop_back();
        return b;
      }
    }
    return new (std::nothrow) Pooled;
  }
  void Give(Pooled* b) {
    {
      std::lock_guard lock(mu_);
      if (idle_.size() < kMaxIdle) {
        idle_.push_back(b);
        return;
      }
    }
    delete b;
  }

 private:
  std::mutex mu_;
  std::vector<Pooled*> idle_;
};

// Pbufs may be freed on any thread at any time of the process, so the pool lives
// as long as the process.
Pool& pool() {
  static Pool* p = new Pool();
  return *p;
}

void giveBack(pbuf* p) { pool().Give(reinterpret_cast<Pooled*>(reinterpret_cast<pbuf_custom*>(p))); }

pbuf* alloc(pbuf_layer layer, uint16_t len) {
  Pooled* b = pool().Take();
  if (b != nullptr) {
    b->custom.custom_free_function = giveBack;
    pbuf* p = pbuf_alloced_custom(layer, len, PBUF_RAM, &b->custom, b->mem, sizeof b->mem);
    if (p != nullptr) return p;
    pool().Give(b);  // too large for a pooled buffer
  }
  return pbuf_alloc(layer, len, PBUF_RAM);
}

}  // namespace

pbuf* AllocDatagram(uint16_t len) { return alloc(PBUF_TRANSPORT, len); }

pbuf* AllocPacket(uint16_t len) { return alloc(PBUF_RAW, len); }

}  // namespace quorval::overlay
