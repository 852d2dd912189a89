// SPDX-License-Identifier: GPL-3.0-or-later
// Bounded queue of handshake datagrams between the receive routines and the
// handshake worker. Slots are allocated once; a full queue drops.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "lib/wireguard/endpoint.h"
#include "lib/wireguard/messages.h"

namespace quorval::wireguard {

struct HandshakeItem {
  uint8_t data[kInitiationSize];
  size_t size = 0;
  Endpoint source;
};

class HandshakeQueue {
 public:
  static constexpr size_t kCapacity = 1024;
  // At this depth the device counts as under load.
  static constexpr size_t kUnderLoadDepth = kCapacity / 8;

  HandshakeQueue() : items_(kCapacity) {}
  // False when full or closed (the datagram is dropped).
  bool Push(const uint8_t* data, size_t size, const Endpoint& source);
  // Blocks for the next item; false once closed.
  bool Pop(HandshakeItem& out);
  size_t Size();
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<HandshakeItem> items_;
  size_t head_ = 0;
  size_t count_ = 0;
  bool closed_ = false;
};

}  // namespace quorval::wireguard
