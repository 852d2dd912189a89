// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/overlay/buffer_pool.h"

#include <cstddef>
#include <new>

#include "lib/base/buffer_pool.h"

extern "C" {
#include "lwip/pbuf.h"
}

namespace quorval::overlay {
namespace {

// A pooled block: lwIP's custom-pbuf header, then the packet's room.
struct Pooled {
  pbuf_custom custom;
  alignas(std::max_align_t) uint8_t mem[buffers::kBlockSize - 64];
};
static_assert(sizeof(Pooled) <= buffers::kBlockSize);
static_assert(sizeof(Pooled::mem) >= 2048, "room for a 1280-byte-class datagram and every header below it");

void GiveBack(pbuf* p) {
  auto* b = reinterpret_cast<Pooled*>(reinterpret_cast<pbuf_custom*>(p));
  b->~Pooled();
  buffers::Give(reinterpret_cast<uint8_t*>(b));
}

pbuf* Alloc(pbuf_layer layer, uint16_t len) {
  if (uint8_t* block = buffers::Take()) {
    auto* b = new (block) Pooled;
    b->custom.custom_free_function = GiveBack;
    pbuf* p = pbuf_alloced_custom(layer, len, PBUF_RAM, &b->custom, b->mem, sizeof b->mem);
    if (p != nullptr) return p;
    b->~Pooled();
    buffers::Give(block);  // too large for a pooled buffer
  }
  return pbuf_alloc(layer, len, PBUF_RAM);
}

}  // namespace

pbuf* AllocDatagram(uint16_t len) { return Alloc(PBUF_TRANSPORT, len); }

pbuf* AllocPacket(uint16_t len) { return Alloc(PBUF_RAW, len); }

}  // namespace quorval::overlay
