// SPDX-License-Identifier: GPL-3.0-or-later
// An open TUN file: one descriptor on which every read and write is one bare
// IP packet (IFF_TUN | IFF_NO_PI), or one with a virtio-net header in front when
// opened with offloads (IFF_VNET_HDR). Owns the descriptor; closing it removes a
// non-persistent interface.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace quorval::rawtun {

class File {
 public:
  File() = default;
  // Adopts fd; it is closed by Close() or the destructor.
  File(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  int fd() const { return fd_; }
  const std::string& name() const { return name_; }
  bool is_open() const { return fd_ >= 0; }

  // Closes the descriptor; a second call does nothing and succeeds.
  Status Close();

 private:
  int fd_ = -1;
  std::string name_;
};

// The packets the kernel queues for our reader. Its default for a TUN is 500; our
// reader pauses while the overlay link is full (it pushes back rather than drop),
// and the TCP flows then wait here. 500 packets (600 KB at MTU 1200) is less than
// a flow keeps in flight at a few hundred Mbit/s, so the queue overflowed and the
// flows lost packets; 1000 (the kernel's default for Ethernet) holds them.
inline constexpr int kTunQueueLength = 1000;

enum class TunOffloads {
  kNone,
  kTcp,  // IFF_VNET_HDR with TCP/IPv4 segmentation and checksums (offload.h), where the kernel allows
};

// Creates (or attaches to) the TUN interface `name` in the calling thread's network
// namespace: IFF_TUN | IFF_NO_PI, non-blocking, close-on-exec, not persistent; its
// queue holds kTunQueueLength packets. With TCP offloads unless told otherwise, or
// when the kernel refuses them.
Result<File> OpenTun(std::string_view name, TunOffloads offloads = TunOffloads::kTcp);

}  // namespace quorval::rawtun
