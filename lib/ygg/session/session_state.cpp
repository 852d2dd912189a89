// SPDX-License-Identifier: GPL-3.0-or-later
#include "lib/ygg/session/session_state.h"

#include <cstring>

#include "lib/base/wipe.h"
#include "lib/ygg/network/traffic_frame.h"
#include "lib/ygg/network/wire.h"

namespace quorval::ygg::session {

SessionState::SessionState(const PublicKey& remote, const HandshakeContent& first, int64_t now_ns)
    : remote_(remote),
      seq_(first.seq - 1),  // so that the first update applies
      current_(first.current),
      next_(first.next),
      recv_(BoxKeyPair::Generate()),
      send_(BoxKeyPair::Generate()),
      next_own_(BoxKeyPair::Generate()) {
  FixShared(0, 0);
  Touch(now_ns);
}

SessionState::~SessionState() {
  recv_.Wipe();
  send_.Wipe();
  next_own_.Wipe();
  for (BoxShared* k : {&k_recv_, &k_send_, &k_next_send_, &k_next_recv_}) quorval::Wipe(k->data(), k->size());
}

void SessionState::FixShared(uint64_t recv_nonce, uint64_t send_nonce) {
  // A remote key without a shared secret (all-zero X25519 output) leaves a zero key;
  // nothing the remote sends will then open, and it gets an Init back.
  if (!BoxSharedKey(k_recv_, current_, recv_.priv)) k_recv_.fill(0);
  if (!BoxSharedKey(k_send_, current_, send_.priv)) k_send_.fill(0);
  if (!BoxSharedKey(k_next_send_, next_, send_.priv)) k_next_send_.fill(0);
  if (!BoxSharedKey(k_next_recv_, next_, recv_.priv)) k_next_recv_.fill(0);
  next_send_nonce_ = next_recv_nonce_ = 0;
  recv_nonce_ = recv_nonce;
  send_nonce_ = send_nonce;
}

void SessionState::RotateOwn() {
  recv_.Wipe();
  recv_ = send_;
  send_ = next_own_;
  next_own_ = BoxKeyPair::Generate();
  ++local_key_seq_;
}

void SessionState::Adopt(const BoxKeyPair& send, const BoxKeyPair& next) {
  send_.Wipe();
  next_own_.Wipe();
  send_ = send;
  next_own_ = next;
  FixShared(0, 0);
}

void SessionState::Update(const HandshakeContent& m, int64_t now_ns) {
  current_ = m.current;
  next_ = m.next;
  seq_ = m.seq;
  remote_key_seq_ = m.key_seq;
  RotateOwn();                // an Init/Ack counts as an answer: advance our keys
  FixShared(0, send_nonce_);  // never reuse a send nonce
  Touch(now_ns);
}

bool SessionState::HandleInit(const HandshakeContent& m, int64_t now_ns) {
  if (m.seq <= seq_) return false;
  Update(m, now_ns);
  return true;
}

void SessionState::HandleAck(const HandshakeContent& m, int64_t now_ns) {
  if (m.seq > seq_) Update(m, now_ns);
}

HandshakeContent SessionState::Content(uint64_t unix_seconds) const {
  HandshakeContent c;
  c.current = send_.pub;
  c.next = next_own_.pub;
  c.key_seq = local_key_seq_;
  c.seq = unix_seconds;
  return c;
}

Packet SessionState::Encrypt(ByteParts payload, int64_t now_ns) {
  if (++send_nonce_ == 0) {
    RotateOwn();
    FixShared(0, 0);
    send_nonce_ = 1;
  }
  uint8_t header[1 + 3 * kMaxUvarintLen];
  size_t h = 0;
  header[h++] = kSessionTraffic;
  h += PutUvarint(header + h, local_key_seq_);
  h += PutUvarint(header + h, remote_key_seq_);
  h += PutUvarint(header + h, send_nonce_);
  const size_t inner = 32 + PartsSize(payload);
  Packet out = Packet::Make(kTrafficHeadroom, h + kBoxOverhead + inner);
  uint8_t* p = out.data();
  std::memcpy(p, header, h);
  uint8_t* plain = p + h + kBoxOverhead;
  std::memcpy(plain, next_own_.pub.data(), 32);
  CopyParts(plain + 32, payload);
  BoxSeal(p + h, plain, inner, send_nonce_, k_send_);
  Touch(now_ns);
  return out;
}

SessionState::Recv SessionState::Decrypt(std::span<const uint8_t> msg, Packet& plaintext, int64_t now_ns) {
  if (msg.size() < kSessionTrafficMin || msg[0] != kSessionTraffic) return Recv::kDropped;
  WireReader r(msg.subspan(1));
  uint64_t a = 0, b = 0, n = 0;
  if (!r.Uvarint(a) || !r.Uvarint(b) || !r.Uvarint(n)) return Recv::kDropped;
  const std::span<const uint8_t> boxed = r.rest();
  const bool from_current = a == remote_key_seq_;
  const bool from_next = a == remote_key_seq_ + 1;
  const bool to_recv = b + 1 == local_key_seq_;
  const bool to_send = b == local_key_seq_;
  enum { kCurrent, kNextSend, kNextRecv } which;
  const BoxShared* key;
  if (from_current && to_recv) {
    if (n <= recv_nonce_) return Recv::kDropped;
    which = kCurrent, key = &k_recv_;
  } else if (from_next && to_send) {
    if (n <= next_send_nonce_) return Recv::kDropped;
    which = kNextSend, key = &k_next_send_;
  } else if (from_next && to_recv) {
    if (n <= next_recv_nonce_) return Recv::kDropped;
    which = kNextRecv, key = &k_next_recv_;
  } else {
    return Recv::kNeedInit;
  }
  if (boxed.size() < kBoxOverhead + 32) return Recv::kDropped;
  plaintext = Packet::Make(0, boxed.size() - kBoxOverhead);
  if (!BoxOpen(plaintext.data(), boxed.data(), boxed.size(), n, *key)) {
    plaintext = Packet();
    return Recv::kNeedInit;  // keys out of step (e.g. the remote restarted)
  }
  BoxPub inner;
  std::memcpy(inner.data(), plaintext.data(), 32);
  plaintext.TrimFront(32);
  if (which == kCurrent) {
    recv_nonce_ = n;
  } else {
    (which == kNextSend ? next_send_nonce_ : next_recv_nonce_) = n;
    // The remote moved to its next key: ratchet, at most once a minute.
    if (!rotated_ns_ || now_ns - *rotated_ns_ > kMinRatchetIntervalNs) {
      current_ = next_;
      next_ = inner;
      ++remote_key_seq_;
      RotateOwn();
      FixShared(n, 0);
      rotated_ns_ = now_ns;
    }
  }
  Touch(now_ns);
  return Recv::kDelivered;
}

}  // namespace quorval::ygg::session
