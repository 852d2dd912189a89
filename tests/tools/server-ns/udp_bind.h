// A WireGuard transport on a host UDP socket (dual-stack, [::]:port), for
// running our WireGuard device as a plain server in a test namespace.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "lib/wireguard/bind.h"

namespace quorval::testing {

class HostUdpBind final : public wireguard::Bind {
 public:
  ~HostUdpBind() override;
  Result<Opened> Open(uint16_t port) override;
  Status Close() override;
  Status SetMark(uint32_t) override { return Ok(); }
  Status Send(std::span<const std::span<const uint8_t>> bufs, const wireguard::Endpoint& ep) override;
  Result<wireguard::Endpoint> ParseEndpoint(std::string_view text) override;
  size_t BatchSize() override { return 1; }

 private:
  std::mutex mu_;
  int fd_ = -1;             // current socket, -1 when closed
  std::vector<int> spent_;  // closed sockets, released with the bind so no reader
                            // ever sees a reused descriptor number
};

}  // namespace quorval::testing
