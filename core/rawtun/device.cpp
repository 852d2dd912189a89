// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/rawtun/device.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/rawtun/offload.h"

namespace quorval::rawtun {

// Marks one Read or Write as inside the file, so Close does not close the
// descriptor under it (a reused descriptor number would get our packets).
class Device::Use {
 public:
  explicit Use(Device& d) : d_(d) { d_.users_.fetch_add(1); }
  ~Use() {
    d_.users_.fetch_sub(1);
    if (d_.closing_.Done()) d_.users_.notify_all();
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

 private:
  Device& d_;
};

namespace {

bool HasVnetHeader(int fd) {
  struct ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  if (fd < 0 || ::ioctl(fd, TUNGETIFF, &ifr) != 0) return false;
  return (ifr.ifr_flags & IFF_VNET_HDR) != 0;
}

// The largest packet a TUN hands over: a 64 KB super-packet and its header.
constexpr size_t kMaxSuperPacket = 65536 + kVnetHeaderSize;
// The most segments joined into one packet on the way in.
constexpr size_t kMaxJoined = 64;

// Copies bytes [from, from + len) of what a readv put into iov[1...] (iov[0] is the
// virtio-net header) to dst.
void CopyOut(std::span<const struct iovec> iov, size_t from, size_t len, uint8_t* dst) {
  for (size_t i = 1; i < iov.size() && len > 0; ++i) {
    const size_t have = iov[i].iov_len;
    if (from >= have) {
      from -= have;
      continue;
    }
    const size_t n = std::min(have - from, len);
    std::memcpy(dst, static_cast<const uint8_t*>(iov[i].iov_base) + from, n);
    dst += n;
    len -= n;
    from = 0;
  }
}

}  // namespace

Device::Device(rawtun::File file, int mtu) : Device(std::move(file), mtu, HasVnetHeader(file.fd())) {}

Device::Device(rawtun::File file, int mtu, bool vnet_header)
    : file_(std::move(file)), mtu_(mtu), vnet_(vnet_header) {
  if (file_.is_open()) {
    int flags = ::fcntl(file_.fd(), F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(file_.fd(), F_SETFL, flags | O_NONBLOCK);
  }
  wake_ = closing_.Fd();
}

Device::~Device() { (void)Close(); }

bool Device::PostEvent(wireguard::TunEvent event) {
  std::lock_guard lock(events_mu_);
  if (events_closed_ || event_) return false;
  event_ = event;
  events_cv_.notify_one();
  return true;
}

std::optional<wireguard::TunEvent> Device::NextEvent() {
  std::unique_lock lock(events_mu_);
  events_cv_.wait(lock, [&] { return events_closed_ || event_.has_value(); });
  if (events_closed_) return std::nullopt;
  return std::exchange(event_, std::nullopt);
}

Device::Wait Device::WaitFor(short events, int* err) {
  struct pollfd fds[2] = {{file_.fd(), events, 0}, {wake_, POLLIN, 0}};
  nfds_t n = wake_ >= 0 ? 2 : 1;
  // Without the context's descriptor, wake up now and then to notice Close.
  int timeout = wake_ >= 0 ? -1 : 100;
  for (;;) {
    if (closing_.Done()) return Wait::kClosed;
    int r = ::poll(fds, n, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      return Wait::kFailed;
    }
    if (closing_.Done()) return Wait::kClosed;
    if (r > 0 && fds[0].revents != 0) return Wait::kReady;
  }
}

Result<size_t> Device::Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                            size_t offset) {
  const size_t want = std::min(bufs.size(), sizes.size());
  if (want == 0) return 0;
  for (size_t i = 0; i < want; ++i) {
    if (offset > bufs[i].size()) return Fail(Error::FromErrno(EINVAL, "read " + file_.name()));
  }
  Use use(*this);
  if (closing_.Done()) return Fail(Error::Closed());
  if (!vnet_) return ReadPlain(bufs.first(want), sizes.first(want), offset);
  std::lock_guard lock(vnet_mu_);
  return ReadVnet(bufs.first(want), sizes.first(want), offset);
}

Status Device::WaitReadable() {
  int err = 0;
  switch (WaitFor(POLLIN, &err)) {
    case Wait::kReady:
      return Ok();
    case Wait::kClosed:
      return Fail(Error::Closed());
    case Wait::kFailed:
      break;
  }
  return Fail(Error::FromErrno(err, "read " + file_.name()));
}

Result<size_t> Device::ReadOnce(std::span<const struct iovec> iov, bool wait) {
  for (;;) {
    ssize_t n = ::readv(file_.fd(), iov.data(), static_cast<int>(iov.size()));
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return Fail(Error::EndOfFile());
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Fail(Error::FromErrno(errno, "read " + file_.name()));
    if (!wait) return 0;
    if (auto st = WaitReadable(); !st) return Fail(std::move(st.error()));
  }
}

Result<size_t> Device::ReadPlain(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                 size_t offset) {
  size_t count = 0;
  for (;;) {
    std::span<uint8_t> buf = bufs[count];
    ssize_t n = ::read(file_.fd(), buf.data() + offset, buf.size() - offset);
    if (n > 0 || (n == 0 && buf.size() == offset)) {
      sizes[count++] = static_cast<size_t>(n);
      // What else is queued now comes along, straight into the caller's buffers.
      if (count < bufs.size()) continue;
      return count;
    }
    if (n < 0 && errno == EINTR) continue;
    // After the first packet, an empty queue or an error ends the batch; an error
    // comes back with the next call.
    if (count > 0) return count;
    if (n == 0) return Fail(Error::EndOfFile());
    if (errno != EAGAIN) return Fail(Error::FromErrno(errno, "read " + file_.name()));
    if (auto st = WaitReadable(); !st) return Fail(std::move(st.error()));
  }
}

size_t Device::TakePending(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset,
                           size_t count) {
  Pending& p = pending_;
  const Tcp4Layout layout{p.ip_len, p.header_len};
  const size_t payload = p.packet.size() - p.header_len;
  while (p.next < p.count && count < bufs.size()) {
    const size_t len = std::min(p.gso_size, payload - p.next * p.gso_size);
    std::span<uint8_t> buf = bufs[count];
    if (buf.size() - offset < p.header_len + len) {  // buffers smaller than a segment: nothing fits
      p.next = p.count;
      break;
    }
    uint8_t* seg = buf.data() + offset;
    std::memcpy(seg + p.header_len, p.packet.data() + p.header_len + p.next * p.gso_size, len);
    FinishTcp4Segment(seg, p.packet.data(), layout, len, p.next, p.gso_size, p.next + 1 == p.count);
    sizes[count++] = p.header_len + len;
    ++p.next;
  }
  return count;
}

Result<size_t> Device::ReadVnet(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                size_t offset) {
  size_t count = TakePending(bufs, sizes, offset, 0);
  if (pending_.next < pending_.count) return count;
  if (spill_.empty()) spill_.resize(kMaxSuperPacket);
  const size_t mtu = static_cast<size_t>(std::max(mtu_, 68));
  while (count < bufs.size()) {
    // A super-packet's payload goes straight behind the headers of its own segment's
    // buffer when it has the header length and segment size of the last one.
    const size_t header = guess_header_ < mtu ? guess_header_ : 0;
    const size_t segment = guess_segment_ != 0 ? guess_segment_ : mtu - header;
    // Go on with the batch only while a whole super-packet would fit in place.
    if (count > 0 && bufs.size() - count < SegmentCount(kMaxSuperPacket, segment)) break;
    uint8_t vh[kVnetHeaderSize];
    struct iovec iov[kBatch + 3];
    size_t n_iov = 0;
    iov[n_iov++] = {vh, sizeof vh};
    std::span<uint8_t> first = bufs[count];
    // The first buffer takes a whole segment; a plain packet longer than that (a full-size
    // UDP datagram while the TCP segments are smaller) is put together from the next one.
    const size_t first_room = std::min(first.size() - offset, header + segment);
    iov[n_iov++] = {first.data() + offset, first_room};
    const size_t in_place = std::min(bufs.size() - count, kBatch);
    for (size_t k = 1; k < in_place && bufs[count + k].size() >= offset + header + segment; ++k) {
      iov[n_iov++] = {bufs[count + k].data() + offset + header, segment};
    }
    const size_t placed = n_iov - 1;  // buffers the read may fill
    iov[n_iov++] = {spill_.data(), spill_.size()};
    auto n = ReadOnce({iov, n_iov}, count == 0);
    if (!n) {
      if (count > 0) return count;
      return Fail(std::move(n.error()));
    }
    if (*n == 0) break;  // nothing more queued
    if (*n < kVnetHeaderSize) continue;
    const VnetHeader h = VnetHeader::Load(vh);
    const size_t len = *n - kVnetHeaderSize;
    std::span<const struct iovec> data{iov, n_iov};
    const uint8_t kind = h.gso_type & static_cast<uint8_t>(~kGsoEcn);

    if (kind == kGsoNone) {
      if (len > first.size() - offset) continue;  // larger than the buffer: cannot be a packet of ours
      if (len > first_room) CopyOut(data, first_room, len - first_room, first.data() + offset + first_room);
      std::span<uint8_t> packet(first.data() + offset, len);
      if ((h.flags & kVnetNeedsChecksum) && !CompleteChecksum(packet, h.csum_start, h.csum_offset)) continue;
      sizes[count++] = len;
      continue;
    }
    if (kind != kGsoTcp4 || h.gso_size == 0) continue;  // kinds this file was never offered
    auto layout = ParseTcp4({first.data() + offset, std::min(len, first_room)});
    if (!layout || layout->header_len >= len) continue;
    const size_t payload = len - layout->header_len;
    const size_t segs = SegmentCount(payload, h.gso_size);
    const bool fits = layout->header_len == header && h.gso_size == segment && first_room == header + segment &&
                      segs <= placed;
    guess_header_ = layout->header_len;
    guess_segment_ = h.gso_size;
    if (fits) {
      // Every payload is in its place; each segment gets the headers, from the last one
      // back to the first, whose headers the others copy.
      for (size_t i = segs; i-- > 0;) {
        const size_t seg_len = i + 1 == segs ? payload - i * segment : segment;
        FinishTcp4Segment(bufs[count + i].data() + offset, first.data() + offset, *layout, seg_len, i, segment,
                          i + 1 == segs);
        sizes[count + i] = layout->header_len + seg_len;
      }
      count += segs;
      super_packets_.fetch_add(1, std::memory_order_relaxed);
      segments_cut_.fetch_add(segs, std::memory_order_relaxed);
      continue;
    }
    // Another shape: the super-packet is put together and handed out from there.
    pending_.packet.resize(len);
    CopyOut(data, 0, len, pending_.packet.data());
    pending_.ip_len = layout->ip_len;
    pending_.header_len = layout->header_len;
    pending_.gso_size = h.gso_size;
    pending_.next = 0;
    pending_.count = segs;
    super_packets_.fetch_add(1, std::memory_order_relaxed);
    super_packets_copied_.fetch_add(1, std::memory_order_relaxed);
    segments_cut_.fetch_add(segs, std::memory_order_relaxed);
    count = TakePending(bufs, sizes, offset, count);
    if (pending_.next < pending_.count) return count;
  }
  return count;
}

std::optional<Error> Device::WriteAll(std::span<const struct iovec> iov, size_t bytes) {
  for (;;) {
    if (closing_.Done()) return Error::Closed();
    ssize_t n = ::writev(file_.fd(), iov.data(), static_cast<int>(iov.size()));
    if (n >= 0) {
      if (static_cast<size_t>(n) < bytes) return Error::ShortWrite();
      return std::nullopt;
    }
    if (errno == EINTR) continue;
    int err = errno;
    if (err == EAGAIN) {
      Wait w = WaitFor(POLLOUT, &err);
      if (w == Wait::kReady) continue;
      if (w == Wait::kClosed) return Error::Closed();
    }
    return Error::FromErrno(err, "write " + file_.name());
  }
}

Device::WriteOutcome Device::WriteJoined(std::span<const std::span<uint8_t>> bufs, size_t offset) {
  WriteOutcome out;
  size_t end = 0;  // buffers up to the first unusable one
  while (end < bufs.size() && offset <= bufs[end].size()) ++end;
  groups_.clear();
  next_member_.assign(end, SIZE_MAX);
  for (size_t i = 0; i < end; ++i) {
    std::span<uint8_t> packet = bufs[i].subspan(offset);
    auto seg = JoinableTcp4(packet);
    if (!seg) {
      groups_.push_back(Group{i, i, 1, packet.size(), 0, 0, false, false, false});
      continue;
    }
    bool joined = false;
    // The flow's open packet is among the last few started.
    for (size_t g = groups_.size(); g-- > 0 && g + 8 >= groups_.size();) {
      Group& gr = groups_[g];
      if (!gr.joinable || !gr.open || gr.header_len != seg->layout.header_len) continue;
      if (seg->payload_len > gr.gso_size || gr.members >= kMaxJoined || gr.total + seg->payload_len > 65535)
        continue;
      if (!SameTcp4Flow(bufs[gr.last].subspan(offset), packet, gr.header_len)) continue;
      next_member_[gr.last] = i;
      gr.last = i;
      ++gr.members;
      gr.total += seg->payload_len;
      gr.psh = seg->psh;
      // A short segment or a push ends the super-packet: only its last may be either.
      gr.open = seg->payload_len == gr.gso_size && !seg->psh;
      joined = true;
      break;
    }
    if (!joined) {
      groups_.push_back(Group{i, i, 1, packet.size(), seg->layout.header_len, seg->payload_len, seg->psh,
                              !seg->psh, true});
    }
  }
  for (const Group& g : groups_) {
    uint8_t vh[kVnetHeaderSize];
    struct iovec iov[kMaxJoined + 1];
    size_t n_iov = 0;
    std::span<uint8_t> first = bufs[g.first].subspan(offset);
    iov[n_iov++] = {vh, sizeof vh};
    iov[n_iov++] = {first.data(), first.size()};
    VnetHeader h;
    uint8_t saved[60];  // the first member's headers as they came, should the joined packet be refused
    if (g.members == 1) {
      // Its checksums were just checked, so the kernel need not check them again.
      if (g.joinable) h.flags = kVnetDataValid;
    } else {
      std::memcpy(saved, first.data(), g.header_len);
      h = JoinTcp4(first, Tcp4Layout{20, g.header_len}, g.total, g.gso_size, g.psh);
      for (size_t m = next_member_[g.first]; m != SIZE_MAX; m = next_member_[m]) {
        std::span<uint8_t> member = bufs[m].subspan(offset + g.header_len);
        iov[n_iov++] = {member.data(), member.size()};
      }
    }
    h.Store(vh);
    auto err = WriteAll({iov, n_iov}, sizeof vh + g.total);
    if (err && g.members > 1 && err->sys_errno() == EINVAL) {
      // A kernel that takes no joined packet of this shape still gets every segment.
      std::memcpy(first.data(), saved, g.header_len);
      const VnetHeader plain;
      plain.Store(vh);
      err.reset();
      for (size_t m = g.first; m != SIZE_MAX && !err; m = next_member_[m]) {
        std::span<uint8_t> member = bufs[m].subspan(offset);
        const struct iovec one[2] = {{vh, sizeof vh}, {member.data(), member.size()}};
        err = WriteAll(one, sizeof vh + member.size());
      }
    }
    if (err) {
      out.error = std::move(*err);
      return out;
    }
    out.count += g.members;
    if (g.members > 1) {
      joined_writes_.fetch_add(1, std::memory_order_relaxed);
      segments_joined_.fetch_add(g.members, std::memory_order_relaxed);
    }
  }
  if (end < bufs.size()) out.error = Error::FromErrno(EINVAL, "write " + file_.name());
  return out;
}

Device::OffloadCounts Device::Offloads() const {
  return {super_packets_.load(std::memory_order_relaxed), super_packets_copied_.load(std::memory_order_relaxed),
          segments_cut_.load(std::memory_order_relaxed), joined_writes_.load(std::memory_order_relaxed),
          segments_joined_.load(std::memory_order_relaxed)};
}

Device::WriteOutcome Device::WriteCounted(std::span<const std::span<uint8_t>> bufs, size_t offset) {
  Use use(*this);
  if (!vnet_) return WritePlain(bufs, offset);
  std::lock_guard lock(vnet_write_mu_);
  return WriteJoined(bufs, offset);
}

Device::WriteOutcome Device::WritePlain(std::span<const std::span<uint8_t>> bufs, size_t offset) {
  WriteOutcome out;
  for (const auto& buf : bufs) {
    if (offset > buf.size()) {
      out.error = Error::FromErrno(EINVAL, "write " + file_.name());
      return out;
    }
    const struct iovec one = {buf.data() + offset, buf.size() - offset};
    if (auto err = WriteAll({&one, 1}, one.iov_len)) {
      out.error = std::move(*err);
      return out;
    }
    ++out.count;
  }
  return out;
}

Result<size_t> Device::Write(std::span<const std::span<uint8_t>> bufs, size_t offset) {
  WriteOutcome out = WriteCounted(bufs, offset);
  if (out.error) return Fail(std::move(*out.error));
  return out.count;
}

Status Device::Close() {
  bool first = false;
  std::call_once(once_, [&] {
    first = true;
    closing_.Cancel();
    for (int u = users_.load(); u != 0; u = users_.load()) users_.wait(u);
    close_result_ = file_.Close();
    {
      std::lock_guard lock(events_mu_);
      events_closed_ = true;
      event_.reset();
    }
    events_cv_.notify_all();
  });
  if (!first) return Ok();
  return close_result_;
}

// The descriptor belongs to this adapter alone; nobody else gets it.
int Device::File() { return -1; }

Result<std::string> Device::Name() { return file_.name(); }

}  // namespace quorval::rawtun
