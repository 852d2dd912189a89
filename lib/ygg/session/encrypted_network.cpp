// SPDX-License-Identifier: GPL-3.0-or-later
#include "lib/ygg/session/encrypted_network.h"

#include "lib/base/wipe.h"
#include "lib/ygg/network/crypto.h"

namespace quorval::ygg::session {

std::unique_ptr<Network> NewNetwork(NetworkConfig config) {
  return std::make_unique<EncryptedNetwork>(std::move(config));
}

namespace {

// Decrypted payloads waiting for ReadFrom, in bytes.
constexpr size_t kRecvQueueFactor = 4;

PacketNetworkConfig LayerBelow(const NetworkConfig& config, Sessions& sessions) {
  PacketNetworkConfig c;
  c.private_key = config.private_key;
  c.bloom_transform = config.bloom_transform;
  c.path_notify = config.path_notify;
  c.max_message_size = config.max_message_size;
  c.deliver = [&sessions](const PublicKey& from, std::span<const uint8_t> msg) {
    sessions.HandleData(from, msg);
  };
  c.maintain = [&sessions](int64_t now_ns) { sessions.Maintain(now_ns); };
  c.on_tick = [&sessions](int64_t now_ns) { return sessions.ResendInits(now_ns); };
  return c;
}

const PrivateKey& Prepared(const PrivateKey& key) {
  InitCrypto();
  return key;
}

}  // namespace

EncryptedNetwork::EncryptedNetwork(NetworkConfig config)
    : recv_(kRecvQueueFactor * config.max_message_size),
      sessions_(
          Prepared(config.private_key),
          [this](const PublicKey& to, Packet p, Origin origin) { network_.Send(to, std::move(p), origin); },
          recv_, kMaxSessions, config.take_payload),
      network_(LayerBelow(config, sessions_)) {
  quorval::Wipe(config.private_key.data(), config.private_key.size());
}

EncryptedNetwork::~EncryptedNetwork() { Close(); }

void EncryptedNetwork::Close() {
  network_.Close();
  recv_.Close();
}

Status EncryptedNetwork::WriteToParts(ByteParts parts, const PublicKey& to) {
  if (network_.closed()) return Fail(Error::Closed());
  const size_t size = PartsSize(parts);
  if (size > MTU()) return Fail("ironwood: oversized message");
  if (to == network_.self()) return Fail("ironwood: cannot send to own key");
  network_.WaitForRoom(size + kSessionTrafficOverhead);
  sessions_.WriteTo(to, parts);
  return Ok();
}

size_t EncryptedNetwork::MTU() const {
  const size_t below = network_.MaxPayload();
  return below > kSessionTrafficOverhead ? below - kSessionTrafficOverhead : 0;
}

}  // namespace quorval::ygg::session
