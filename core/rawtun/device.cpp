// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/rawtun/device.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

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

Device::Device(rawtun::File file, int mtu) : file_(std::move(file)), mtu_(mtu) {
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
  size_t count = 0;
  for (;;) {
    std::span<uint8_t> buf = bufs[count];
    ssize_t n = ::read(file_.fd(), buf.data() + offset, buf.size() - offset);
    if (n > 0 || (n == 0 && buf.size() == offset)) {
      sizes[count++] = static_cast<size_t>(n);
      // What else is queued now comes along, straight into the caller's buffers.
      if (count < want) continue;
      return count;
    }
    if (n < 0 && errno == EINTR) continue;
    // After the first packet, an empty queue or an error ends the batch; an error
    // comes back with the next call.
    if (count > 0) return count;
    if (n == 0) return Fail(Error::EndOfFile());
    if (errno != EAGAIN) return Fail(Error::FromErrno(errno, "read " + file_.name()));
    int err = 0;
    switch (WaitFor(POLLIN, &err)) {
      case Wait::kReady:
        break;
      case Wait::kClosed:
        return Fail(Error::Closed());
      case Wait::kFailed:
        return Fail(Error::FromErrno(err, "read " + file_.name()));
    }
  }
}

Device::WriteOutcome Device::WriteCounted(std::span<const std::span<uint8_t>> bufs, size_t offset) {
  Use use(*this);
  WriteOutcome out;
  for (const auto& buf : bufs) {
    if (closing_.Done()) {
      out.error = Error::Closed();
      return out;
    }
    if (offset > buf.size()) {
      out.error = Error::FromErrno(EINVAL, "write " + file_.name());
      return out;
    }
    const size_t want = buf.size() - offset;
    for (;;) {
      ssize_t n = ::write(file_.fd(), buf.data() + offset, want);
      if (n >= 0) {
        if (static_cast<size_t>(n) < want) {
          out.error = Error::ShortWrite();
          return out;
        }
        break;
      }
      if (errno == EINTR) continue;
      int err = errno;
      if (err == EAGAIN) {
        Wait w = WaitFor(POLLOUT, &err);
        if (w == Wait::kReady) continue;
        if (w == Wait::kClosed) {
          out.error = Error::Closed();
          return out;
        }
      }
      out.error = Error::FromErrno(err, "write " + file_.name());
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
