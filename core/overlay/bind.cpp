// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/overlay/bind.h"

#include <algorithm>
#include <vector>

#include "core/overlay/address.h"
#include "lib/base/wake_batch.h"

namespace quorval::overlay {

Bind::Bind(PacketOpener open_packet) : OpenPacket(std::move(open_packet)), state_(std::make_shared<State>()) {}

Bind::~Bind() { (void)Close(); }

Result<Bind::Opened> Bind::Open(uint16_t port) {
  std::lock_guard lock(state_->mu);
  if (state_->packet) return Fail(wireguard::ErrBindAlreadyOpen());
  auto sock = OpenPacket(port);
  if (!sock) return Fail(sock.error());
  std::shared_ptr<PacketSocket> packet(std::move(*sock));
  state_->packet = packet;
  Opened opened;
  opened.packet_receivers.push_back(Receiver(state_, packet));
  opened.port = packet->LocalAddr().port;
  return opened;
}

// As many datagrams per call as are waiting, up to the device's batch, each in the
// packet the session opened it into: the device decrypts it there, so nothing is
// copied on the way in. Sources outside 200::/7 are handed up empty, which the
// device ignores. (The socket reports every source as a 16-byte UDP address, so
// there is no malformed-address case to reject here.)
wireguard::PacketReceiveFunc Bind::Receiver(std::shared_ptr<State> state, std::shared_ptr<PacketSocket> sock) {
  return [state = std::move(state), sock = std::move(sock), froms = std::vector<PacketSocket::Addr>()](
             std::span<Packet> packets, std::span<wireguard::Endpoint> eps) mutable -> Result<size_t> {
    const size_t want = std::min(packets.size(), eps.size());
    if (want == 0) return size_t{0};
    if (froms.size() < want) froms.resize(want);
    auto n = sock->TakeBatch(packets.first(want), std::span(froms).first(want));
    if (!n) {
      std::lock_guard lock(state->mu);
      // Closed, or closed and opened again: this routine's socket is gone for good.
      if (state->packet != sock) return Fail(Error::Closed());
      return Fail(n.error());
    }
    for (size_t i = 0; i < *n; ++i) {
      const PacketSocket::Addr& from = froms[i];
      if (!from.v4 && !IsV4Mapped(from.ip) && IsYggdrasil(from.ip)) {
        eps[i] = wireguard::Endpoint{from.ip, from.port};
      } else {
        packets[i] = Packet();
      }
    }
    return *n;
  };
}

Status Bind::Close() {
  std::shared_ptr<PacketSocket> packet;
  {
    std::lock_guard lock(state_->mu);
    packet.swap(state_->packet);
  }
  if (!packet) return Ok();
  return packet->Close();
}

Status Bind::SetMark(uint32_t) { return Ok(); }

Status Bind::Send(std::span<const std::span<const uint8_t>> bufs, const wireguard::Endpoint& ep) {
  std::shared_ptr<PacketSocket> packet;
  {
    std::lock_guard lock(state_->mu);
    packet = state_->packet;
  }
  if (!packet) return Fail(Error::Closed());
  PacketSocket::Addr to{ep.ip, ep.Is4(), ep.port};
  // The link's writer is woken once for the batch, not for each datagram.
  WakeBatch batch;
  for (const auto& buf : bufs) {
    if (auto st = packet->WriteTo(buf, to); !st) return st;
  }
  return Ok();
}

Result<wireguard::Endpoint> Bind::ParseEndpoint(std::string_view text) {
  auto parsed = ParseAddrPort(text);
  if (!parsed || parsed->second == 0 || parsed->first.zoned || parsed->first.v4 ||
      !IsYggdrasil(parsed->first.ip)) {
    return Fail("WireGuard Endpoint должен быть внутри Yggdrasil");
  }
  return wireguard::Endpoint{parsed->first.ip, parsed->second};
}

}  // namespace quorval::overlay
