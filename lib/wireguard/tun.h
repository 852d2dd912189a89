// SPDX-License-Identifier: GPL-3.0-or-later
// The TUN device as the WireGuard device sees it. Implemented over a kernel
// TUN file by the tunnel engine and by test doubles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "lib/base/error.h"

namespace quorval::wireguard {

enum class TunEvent { kUp, kDown, kMTUUpdate };

class TunDevice {
 public:
  virtual ~TunDevice() = default;

  // Reads up to bufs.size() packets; packet i is placed in bufs[i] from `offset` on
  // and its length stored in sizes[i]. Returns how many were read.
  virtual Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                              size_t offset) = 0;
  // Writes each buffer's bytes from `offset` to its end as one packet. Returns how many were written.
  virtual Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) = 0;
  virtual Result<int> MTU() = 0;
  // Blocks for the next event; nullopt once the event stream is closed.
  virtual std::optional<TunEvent> NextEvent() = 0;
  virtual size_t BatchSize() = 0;
  // Must end a Read blocked in another thread (with an error) and the event
  // stream; the device calls it from Device::Close and then joins its routines.
  virtual Status Close() = 0;
  // Accessors the device never calls; -1 / empty where there is nothing to give.
  virtual int File() = 0;
  virtual Result<std::string> Name() = 0;
};

}  // namespace quorval::wireguard
