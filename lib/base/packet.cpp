// SPDX-License-Identifier: GPL-3.0-or-later
#include "lib/base/packet.h"

#include <cstring>
#include <new>

#include "lib/base/buffer_pool.h"

namespace quorval {

Packet Packet::Make(size_t headroom, size_t size) {
  Packet p;
  const size_t need = headroom + size;
  if (need <= kPooledCapacity) {
    p.buf_ = buffers::Take();
    if (p.buf_ == nullptr) throw std::bad_alloc();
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

Packet Packet::CopyOf(ByteParts parts, size_t headroom) {
  Packet p = Make(headroom, PartsSize(parts));
  CopyParts(p.data(), parts);
  return p;
}

void Packet::Release() {
  if (!buf_) return;
  if (cap_ == kPooledCapacity) {
    buffers::Give(buf_);
  } else {
    delete[] buf_;
  }
  buf_ = nullptr;
  cap_ = off_ = len_ = 0;
}

}  // namespace quorval
