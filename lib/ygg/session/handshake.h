// SPDX-License-Identifier: GPL-3.0-or-later
// SessionState Init and Ack messages of the encrypted layer: 193 bytes, an
// ephemeral X25519 key and a box (to the recipient's static key) holding the
// sender's signed session keys.
#pragma once

#include <cstdint>
#include <span>

#include "lib/ygg/network/crypto.h"
#include "lib/ygg/network/packet.h"
#include "lib/ygg/session/network_layer.h"
#include "lib/ygg/types/keys.h"

namespace quorval::ygg::session {

enum SessionMessageType : uint8_t {
  kSessionDummy = 0,
  kSessionInit = 1,
  kSessionAck = 2,
  kSessionTraffic = 3,
};

constexpr size_t kHandshakeSize = 1 + 32 + kBoxOverhead + 64 + 32 + 32 + 8 + 8;  // 193

struct HandshakeContent {
  BoxPub current{};  // the key the sender receives on
  BoxPub next{};     // its next key
  uint64_t key_seq = 0;
  uint64_t seq = 0;  // the sender's Unix time in seconds
};

// Signs and seals content for recipient; an empty packet if the recipient key has no X25519 form.
Packet EncodeHandshake(SessionMessageType type, const HandshakeContent& content, const PrivateKey& signer,
                       const PublicKey& recipient, size_t headroom);

// Opens a received Init/Ack with the own static X25519 key and checks the
// sender's signature. False for any other length, a failed box or signature.
bool DecodeHandshake(std::span<const uint8_t> msg, const BoxPriv& own, const PublicKey& sender,
                     HandshakeContent& out);

}  // namespace quorval::ygg::session
