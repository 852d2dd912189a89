// SPDX-License-Identifier: GPL-3.0-or-later
// The TUN adapter: the WireGuard device's TUN interface over an already open
// TUN file. A read takes every packet queued at the time, up to a batch, each
// straight into the caller's buffer; a fixed MTU and a one-slot event queue that
// the owner fills before the device starts. On a file opened with TCP offloads
// (IFF_VNET_HDR, see offload.h) a read cuts super-packets into segments in place
// and a write joins each flow's consecutive segments; otherwise one packet per write.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/rawtun/file.h"
#include "lib/base/context.h"
#include "lib/base/thread_annotations.h"
#include "lib/wireguard/tun.h"

namespace quorval::rawtun {

class Device final : public wireguard::TunDevice {
 public:
  // Owns `file` from here on. The file is switched to non-blocking mode so that
  // Close can interrupt a Read that waits for a packet.
  Device(rawtun::File file, int mtu);
  // The same, told whether every packet on the file has a virtio-net header in front.
  Device(rawtun::File file, int mtu, bool vnet_header);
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
  // Room for a whole 64 KB super-packet cut at an MTU of 1,200 (57 segments) and more.
  static constexpr size_t kBatch = 64;
  bool vnet_header() const { return vnet_; }

  // What the offloads did so far.
  struct OffloadCounts {
    uint64_t super_packets = 0;   // TCP super-packets read
    uint64_t super_packets_copied = 0;  // of them, put together in the adapter's buffer (not in place)
    uint64_t segments_cut = 0;    // segments made of them
    uint64_t joined_writes = 0;   // super-packets written
    uint64_t segments_joined = 0;  // segments in them
  };
  OffloadCounts Offloads() const;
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
  // One read(v) that waits while nothing is queued and `wait` holds: bytes read, or
  // 0 when nothing was queued and it did not wait.
  Result<size_t> ReadOnce(std::span<const struct iovec> iov, bool wait);
  Result<size_t> ReadPlain(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset);
  Result<size_t> ReadVnet(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset)
      REQUIRES(vnet_mu_);
  // Hands out segments of the super-packet kept in pending_, from bufs[count] on.
  size_t TakePending(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset,
                     size_t count) REQUIRES(vnet_mu_);
  // Waits until a packet is queued; the error when closing or the wait failed.
  Status WaitReadable();
  // Writes one packet (with its virtio-net header on an offloaded file) in one write(v),
  // waiting while the file is full; "short write" when it took fewer than `bytes`.
  std::optional<Error> WriteAll(std::span<const struct iovec> iov, size_t bytes);
  WriteOutcome WritePlain(std::span<const std::span<uint8_t>> bufs, size_t offset);
  WriteOutcome WriteJoined(std::span<const std::span<uint8_t>> bufs, size_t offset) REQUIRES(vnet_write_mu_);

  rawtun::File file_;
  const int mtu_;
  const bool vnet_;

  // Offload state: read and write each keep scratch space, taken under one lock
  // (the device has one reader and one writer; the lock is there for odd callers).
  std::mutex vnet_mu_;
  std::mutex vnet_write_mu_;
  // The header length and segment size of the last super-packet: the next one is
  // read with its segments' payloads straight into their own buffers.
  size_t guess_header_ GUARDED_BY(vnet_mu_) = 52;  // IPv4 + TCP with timestamps
  size_t guess_segment_ GUARDED_BY(vnet_mu_) = 0;
  // Bytes a read could not place (a super-packet larger than the buffers), then the
  // segments of a super-packet still to hand out.
  std::vector<uint8_t> spill_ GUARDED_BY(vnet_mu_);
  struct Pending {
    std::vector<uint8_t> packet;  // the whole super-packet, headers first
    size_t header_len = 0;
    size_t ip_len = 0;
    size_t gso_size = 0;
    size_t next = 0;   // the next segment to hand out
    size_t count = 0;  // segments in all
  };
  Pending pending_ GUARDED_BY(vnet_mu_);
  struct Group {
    size_t first = 0;  // index of the first member in the batch
    size_t last = 0;
    size_t members = 0;
    size_t total = 0;  // bytes of the joined packet
    size_t header_len = 0;
    size_t gso_size = 0;
    bool psh = false;
    bool open = true;
    bool joinable = false;
  };
  std::vector<Group> groups_ GUARDED_BY(vnet_write_mu_);
  std::atomic<uint64_t> super_packets_{0}, super_packets_copied_{0}, segments_cut_{0}, joined_writes_{0}, segments_joined_{0};
  std::vector<size_t> next_member_ GUARDED_BY(vnet_write_mu_);  // per batch index, SIZE_MAX at the end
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
