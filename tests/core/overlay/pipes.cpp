// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/core/overlay/pipes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorval::overlay::testing {

Result<size_t> MemPipe::Read(std::span<uint8_t> buf) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !in_.empty() || read_error_; });
  if (closed_) return Fail(Error::Closed());
  if (in_.empty()) return Fail(*read_error_);
  Packet p = std::move(in_.front());
  in_.pop_front();
  size_t n = std::min(p.size(), buf.size());
  if (n > 0) std::memcpy(buf.data(), p.data(), n);
  return n;
}

Result<size_t> MemPipe::Write(std::span<const uint8_t> packet) {
  std::lock_guard lock(mu_);
  if (closed_) return Fail(Error::Closed());
  out_.emplace_back(packet.begin(), packet.end());
  cv_.notify_all();
  return short_writes_ ? packet.size() - 1 : packet.size();
}

Status MemPipe::Close() {
  std::lock_guard lock(mu_);
  if (!closed_) closes_++;
  closed_ = true;
  cv_.notify_all();
  return Ok();
}

void MemPipe::Inject(Packet p) {
  std::lock_guard lock(mu_);
  in_.push_back(std::move(p));
  cv_.notify_all();
}

void MemPipe::FailNextRead(Error err) {
  std::lock_guard lock(mu_);
  read_error_ = std::move(err);
  cv_.notify_all();
}

std::optional<Packet> MemPipe::TakeOutbound(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, wait, [&] { return !out_.empty(); })) return std::nullopt;
  Packet p = std::move(out_.front());
  out_.pop_front();
  return p;
}

Result<std::shared_ptr<TunPipe>> TunPipe::Open(const std::string& name) {
  auto pipe = std::make_shared<TunPipe>();
  pipe->fd_ = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (pipe->fd_ < 0) return Fail(Error::FromErrno(errno, "open /dev/net/tun"));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (ioctl(pipe->fd_, TUNSETIFF, &ifr) != 0) return Fail(Error::FromErrno(errno, "TUNSETIFF"));
  pipe->wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (pipe->wake_ < 0) return Fail(Error::FromErrno(errno, "eventfd"));
  return pipe;
}

TunPipe::~TunPipe() {
  if (fd_ >= 0) close(fd_);
  if (wake_ >= 0) close(wake_);
}

Result<size_t> TunPipe::Read(std::span<uint8_t> buf) {
  // Non-blocking descriptor: a busy pipe costs one read per packet, an idle one a
  // poll on the TUN and the wake-up descriptor.
  for (;;) {
    if (closed_) return Fail(Error::Closed());
    ssize_t n = read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Fail(Error::FromErrno(errno, "read"));
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return Fail(Error::FromErrno(errno, "poll"));
    if (fds[1].revents & POLLIN) return Fail(Error::Closed());
  }
}

Result<size_t> TunPipe::Write(std::span<const uint8_t> packet) {
  if (closed_) return Fail(Error::Closed());
  ssize_t n = write(fd_, packet.data(), packet.size());
  if (n < 0) return Fail(Error::FromErrno(errno, "write"));
  return static_cast<size_t>(n);
}

Status TunPipe::Close() {
  if (!closed_.exchange(true)) {
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
  }
  return Ok();
}

Result<size_t> FailingPipe::Read(std::span<uint8_t> buf) {
  if (good_.fetch_sub(1) <= 0) return Fail(why_);
  return inner_->Read(buf);
}

IPv6Addr Addr6(const char* text) {
  IPv6Addr a{};
  inet_pton(AF_INET6, text, a.data());
  return a;
}

namespace {

uint16_t checksum(const IPv6Addr& src, const IPv6Addr& dst, std::span<const uint8_t> udp) {
  uint32_t sum = 0;
  auto add16 = [&](const uint8_t* p, size_t n) {
    for (size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
    if (n % 2) sum += p[n - 1] << 8;
  };
  add16(src.data(), 16);
  add16(dst.data(), 16);
  sum += static_cast<uint32_t>(udp.size() >> 16) + static_cast<uint32_t>(udp.size() & 0xffff);
  sum += 17;
  add16(udp.data(), udp.size());
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  uint16_t c = static_cast<uint16_t>(~sum);
  return c == 0 ? 0xffff : c;
}

}  // namespace

Packet BuildUDP6(const IPv6Addr& src, uint16_t sport, const IPv6Addr& dst, uint16_t dport,
                 std::span<const uint8_t> payload) {
  size_t ulen = 8 + payload.size();
  Packet p(40 + ulen, 0);
  p[0] = 0x60;
  p[4] = static_cast<uint8_t>(ulen >> 8);
  p[5] = static_cast<uint8_t>(ulen);
  p[6] = 17;
  p[7] = 64;
  std::memcpy(&p[8], src.data(), 16);
  std::memcpy(&p[24], dst.data(), 16);
  uint8_t* u = &p[40];
  u[0] = static_cast<uint8_t>(sport >> 8);
  u[1] = static_cast<uint8_t>(sport);
  u[2] = static_cast<uint8_t>(dport >> 8);
  u[3] = static_cast<uint8_t>(dport);
  u[4] = static_cast<uint8_t>(ulen >> 8);
  u[5] = static_cast<uint8_t>(ulen);
  if (!payload.empty()) std::memcpy(u + 8, payload.data(), payload.size());
  uint16_t c = checksum(src, dst, std::span<const uint8_t>(u, ulen));
  u[6] = static_cast<uint8_t>(c >> 8);
  u[7] = static_cast<uint8_t>(c);
  return p;
}

std::optional<UDP6> ParseUDP6(std::span<const uint8_t> p) {
  if (p.size() < 48 || (p[0] >> 4) != 6 || p[6] != 17) return std::nullopt;
  size_t ulen = (p[44] << 8) | p[45];
  if (ulen < 8 || 40 + ulen > p.size()) return std::nullopt;
  UDP6 out;
  std::memcpy(out.src.data(), &p[8], 16);
  std::memcpy(out.dst.data(), &p[24], 16);
  out.sport = static_cast<uint16_t>((p[40] << 8) | p[41]);
  out.dport = static_cast<uint16_t>((p[42] << 8) | p[43]);
  out.payload.assign(p.begin() + 48, p.begin() + 40 + ulen);
  return out;
}

}  // namespace quorval::overlay::testing
