// SPDX-License-Identifier: GPL-3.0-or-later
// Byte buffers for frames and payloads on the hot path. Small buffers come
// from the process's buffer pool so that steady traffic does not touch the heap;
// each buffer keeps headroom so lower layers can prepend their headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "lib/base/buffer_pool.h"

namespace quorval {

// A datagram given in pieces (headers built on the stack, a body elsewhere), so that
// the layer that has to copy it anyway copies each byte once.
using ByteParts = std::span<const std::span<const uint8_t>>;

inline size_t PartsSize(ByteParts parts) {
  size_t n = 0;
  for (const auto& p : parts) n += p.size();
  return n;
}

// Copies the pieces one after another to out; returns the end.
inline uint8_t* CopyParts(uint8_t* out, ByteParts parts) {
  for (const auto& p : parts) {
    if (!p.empty()) std::memcpy(out, p.data(), p.size());
    out += p.size();
  }
  return out;
}

class Packet {
 public:
  // Pooled capacity; larger packets are allocated on their own.
  static constexpr size_t kPooledCapacity = buffers::kBlockSize;

  Packet() = default;
  // size bytes of uninitialised content after headroom bytes of free space.
  static Packet Make(size_t headroom, size_t size);
  static Packet Copy(std::span<const uint8_t> bytes, size_t headroom = 0);
  static Packet CopyOf(ByteParts parts, size_t headroom = 0);

  Packet(Packet&& other) noexcept { Steal(other); }
  Packet& operator=(Packet&& other) noexcept {
    if (this != &other) {
      Release();
      Steal(other);
    }
    return *this;
  }
  Packet(const Packet&) = delete;
  Packet& operator=(const Packet&) = delete;
  ~Packet() { Release(); }

  uint8_t* data() { return buf_ + off_; }
  const uint8_t* data() const { return buf_ + off_; }
  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  size_t headroom() const { return off_; }
  std::span<uint8_t> span() { return {data(), len_}; }
  std::span<const uint8_t> span() const { return {data(), len_}; }

  // Grows the content by n bytes at the front (n ≤ headroom()); returns the new front.
  uint8_t* Prepend(size_t n) {
    off_ -= n;
    len_ += n;
    return data();
  }
  void TrimFront(size_t n) {
    off_ += n;
    len_ -= n;
  }
  void Truncate(size_t n) { len_ = n; }

 private:
  void Steal(Packet& other) {
    buf_ = other.buf_;
    cap_ = other.cap_;
    off_ = other.off_;
    len_ = other.len_;
    other.buf_ = nullptr;
    other.cap_ = other.off_ = other.len_ = 0;
  }
  void Release();

  uint8_t* buf_ = nullptr;
  size_t cap_ = 0;
  size_t off_ = 0;
  size_t len_ = 0;
};

}  // namespace quorval
