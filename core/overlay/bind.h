// SPDX-License-Identifier: GPL-3.0-or-later
// WireGuard's transport over the overlay: the device's UDP datagrams leave and
// arrive through one UDP socket of the node's own packet stack, and every endpoint,
// configured or seen as a source, stays inside the Yggdrasil range 200::/7.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "core/overlay/socket.h"
#include "lib/wireguard/bind.h"

namespace quorval::overlay {

// Gives an unconnected datagram socket on a port (0: the stack chooses).
using PacketOpener = std::function<Result<std::unique_ptr<PacketSocket>>(uint16_t port)>;

class Bind final : public wireguard::Bind {
 public:
  explicit Bind(PacketOpener open_packet);
  ~Bind() override;

  Result<Opened> Open(uint16_t port) override;
  Status Close() override;
  Status SetMark(uint32_t mark) override;
  Status Send(std::span<const std::span<const uint8_t>> bufs, const wireguard::Endpoint& ep) override;
  Result<wireguard::Endpoint> ParseEndpoint(std::string_view text) override;
  // Datagrams the device takes from the socket in one call.
  size_t BatchSize() override { return kBatch; }
  static constexpr size_t kBatch = 64;

 private:
  // Shared with the receive functions, which may outlive a Close.
  struct State {
    std::mutex mu;
    std::shared_ptr<PacketSocket> packet;  // empty while closed
  };
  static wireguard::PacketReceiveFunc Receiver(std::shared_ptr<State> state, std::shared_ptr<PacketSocket> sock);

  // NOLINTNEXTLINE(readability-identifier-naming): the opener's name in the design
  const PacketOpener OpenPacket;
  std::shared_ptr<State> state_;
};

}  // namespace quorval::overlay
