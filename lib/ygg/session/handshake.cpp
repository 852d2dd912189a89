// SPDX-License-Identifier: GPL-3.0-or-later
#include "lib/ygg/session/handshake.h"

#include <cstring>

#include "lib/base/wipe.h"

namespace quorval::ygg::session {
namespace {

constexpr size_t kSigned = 32 + 32 + 32 + 8 + 8;  // E ‖ current ‖ next ‖ keySeq ‖ seq
constexpr size_t kPlain = 64 + 32 + 32 + 8 + 8;   // sig ‖ current ‖ next ‖ keySeq ‖ seq

void PutBE64(uint8_t* out, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<uint8_t>(v);
}

uint64_t GetBE64(const uint8_t* in) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | in[i];
  return v;
}

}  // namespace

Packet EncodeHandshake(SessionMessageType type, const HandshakeContent& content, const PrivateKey& signer,
                       const PublicKey& recipient, size_t headroom) {
  BoxPub to;
  if (!EdToBoxPub(recipient, to)) return {};
  BoxKeyPair eph = BoxKeyPair::Generate();
  uint8_t signed_bytes[kSigned];
  std::memcpy(signed_bytes, eph.pub.data(), 32);
  std::memcpy(signed_bytes + 32, content.current.data(), 32);
  std::memcpy(signed_bytes + 64, content.next.data(), 32);
  PutBE64(signed_bytes + 96, content.key_seq);
  PutBE64(signed_bytes + 104, content.seq);
  const Signature sig = Sign(signer, signed_bytes);

  BoxShared shared;
  const bool ok = BoxSharedKey(shared, to, eph.priv);
  eph.Wipe();
  if (!ok) return {};
  Packet out = Packet::Make(headroom, kHandshakeSize);
  uint8_t* p = out.data();
  p[0] = type;
  std::memcpy(p + 1, eph.pub.data(), 32);
  uint8_t* plain = p + 1 + 32 + kBoxOverhead;
  std::memcpy(plain, sig.data(), 64);
  std::memcpy(plain + 64, signed_bytes + 32, kSigned - 32);
  BoxSeal(p + 1 + 32, plain, kPlain, 0, shared);
  quorval::Wipe(shared.data(), shared.size());
  return out;
}

bool DecodeHandshake(std::span<const uint8_t> msg, const BoxPriv& own, const PublicKey& sender,
                     HandshakeContent& out) {
  if (msg.size() != kHandshakeSize) return false;
  BoxPub eph;
  std::memcpy(eph.data(), msg.data() + 1, 32);
  BoxShared shared;
  if (!BoxSharedKey(shared, eph, own)) return false;
  uint8_t plain[kPlain];
  const bool opened = BoxOpen(plain, msg.data() + 33, msg.size() - 33, 0, shared);
  quorval::Wipe(shared.data(), shared.size());
  if (!opened) return false;
  Signature sig;
  std::memcpy(sig.data(), plain, 64);
  uint8_t signed_bytes[kSigned];
  std::memcpy(signed_bytes, eph.data(), 32);
  std::memcpy(signed_bytes + 32, plain + 64, kSigned - 32);
  if (!Verify(sender, signed_bytes, sig)) return false;
  std::memcpy(out.current.data(), plain + 64, 32);
  std::memcpy(out.next.data(), plain + 96, 32);
  out.key_seq = GetBE64(plain + 128);
  out.seq = GetBE64(plain + 136);
  return true;
}

}  // namespace quorval::ygg::session
