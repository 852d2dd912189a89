// SPDX-License-Identifier: GPL-3.0-or-later
// The TUN adapter: the WireGuard device's TUN interface over an already open
// TUN file. A read takes every packet queued at the time, up to a batch, each
// straight into the caller's buffer; one packet per write; a fixed MTU and a
// one-slot event queue that the owner fills before the device starts.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "core/rawtun/file.h"
#include "lib/base/context.h"
#include "lib/wireguard/tun.h"

namespace quorval::rawtun {

class Device final : public wireguard::TunDevice {
 public:
  // Owns `file` from here on. The file is switched to non-blocking mode so that
  // Close can interrupt a Read that waits for a packet.
  Device(rawtun::File file, int mtu);
  ~Device() override;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Queues an event without waiting; false when the slot is taken or the stream is closed.
  bool PostEvent(wireguard::TunEvent event);

  // Waits for a packet, then reads it and whatever else is queued, up to
  // bufs.size(): packet i into bufs[i] from `offset` on, its length in sizes[i].
  Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                      size_t offset) override;
  // Writes each buffer from `offset` to its end as one packet; see WriteCounted.
  Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override;

  // Write with both results: the buffers written before a failure, and that failure
  // (a write error, or "short write" when the file took fewer bytes than offered).
  struct WriteOutcome {
    size_t count = 0;
    std::optional<Error> error;
  };
  WriteOutcome WriteCounted(std::span<const std::span<uint8_t>> bufs, size_t offset);

  Result<int> MTU() override { return mtu_; }
  // Blocks for the queued event; nullopt once Close has closed the stream.
  std::optional<wireguard::TunEvent> NextEvent() override;
  size_t BatchSize() override { return kBatch; }
  static constexpr size_t kBatch = 32;
  // First call: closes the file, then the event stream, and returns the file's close
  // result. Later calls do nothing and succeed.
  Status Close() override;
  int File() override;
  Result<std::string> Name() override;

 private:
  class Use;
  enum class Wait { kReady, kClosed, kFailed };

  // Waits until the file is ready for `events` or the device is closing.
  Wait WaitFor(short events, int* err);

  rawtun::File file_;
  const int mtu_;
  Context closing_ = Context::WithCancel(Context::Background());  // ends at Close
  int wake_ = -1;              // closing_'s descriptor; -1 when none could be made
  std::atomic<int> users_{0};  // Read/Write calls inside the file right now
  std::once_flag once_;
  Status close_result_;

  std::mutex events_mu_;
  std::condition_variable events_cv_;
  std::optional<wireguard::TunEvent> event_;
  bool events_closed_ = false;
};

}  // namespace quorval::rawtun
