// SPDX-License-Identifier: GPL-3.0-or-later
// Test-only transport over a host UDP socket: one dual-stack socket per Open,
// one receive function per socket, Close wakes a pending receive. Datagrams
// move in batches (recvmmsg/sendmmsg, runs of equal size as one segmented send),
// as wireguard-go's own transport does since 2023. Used by wg-testpeer and by the
// lab's wg-server.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "lib/wireguard/bind.h"

namespace quorval::wireguard::testing {

class UdpBind final : public Bind {
 public:
  UdpBind() = default;
  ~UdpBind() override;

  Result<Opened> Open(uint16_t port) override;
  Status Close() override;
  Status SetMark(uint32_t mark) override;
  Status Send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep) override;
  Result<Endpoint> ParseEndpoint(std::string_view text) override;
  size_t BatchSize() override { return 32; }

  struct Socket;

 private:
  std::mutex mu_;
  std::shared_ptr<Socket> socket_;
  // The open socket for senders, read without a lock; sockets closed by Close
  // stay allocated (their descriptors shut down) until the bind goes, so a
  // sender holding the old pointer never writes to a reused descriptor.
  std::atomic<Socket*> current_{nullptr};
  std::vector<std::shared_ptr<Socket>> retired_;
  uint32_t mark_ = 0;
};

}  // namespace quorval::wireguard::testing
