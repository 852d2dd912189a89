// SPDX-License-Identifier: GPL-3.0-or-later
#include "lib/wireguard/peer.h"

#include <sodium.h>

#include <cstring>

#include "lib/wireguard/messages.h"

namespace quorval::wireguard {
namespace {

std::string ShortName(const crypto::Key& key) {
  char b64[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, key.data(), key.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string s(b64);
  return "peer(" + s.substr(0, 4) + "\xE2\x80\xA6" + s.substr(39, 4) + ")";
}

void DropInto(std::shared_ptr<Keypair>& kp, std::vector<uint32_t>& dropped) {
  if (kp) {
    dropped.push_back(kp->local_index);
    kp.reset();
  }
}

}  // namespace

Peer::Peer(const crypto::Key& public_key, TimerWake* wake, std::function<int64_t()> jitter)
    : timers(wake, std::move(jitter)), public_key_(public_key), name_(ShortName(public_key)) {
  handshake.remote_static = public_key;
  cookies.Init(public_key);
}

Peer::~Peer() = default;

std::shared_ptr<Keypair> Peer::Current() {
  std::lock_guard lock(keypairs_mu_);
  return current_;
}

void Peer::Install(const std::shared_ptr<Keypair>& kp, std::vector<uint32_t>& dropped) {
  std::lock_guard lock(keypairs_mu_);
  if (kp->is_initiator) {
    if (next_) {
      // The responder's pending keypair was never confirmed; keep it as previous
      // so that packets the other side sends on it still decrypt.
      DropInto(previous_, dropped);
      DropInto(current_, dropped);
      previous_ = std::move(next_);
      next_.reset();
    } else {
      DropInto(previous_, dropped);
      previous_ = std::move(current_);
    }
    current_ = kp;
    has_next_.store(false, std::memory_order_release);
  } else {
    DropInto(next_, dropped);
    DropInto(previous_, dropped);
    next_ = kp;
    has_next_.store(true, std::memory_order_release);
  }
}

bool Peer::ConfirmNext(const Keypair* kp, std::vector<uint32_t>& dropped) {
  std::lock_guard lock(keypairs_mu_);
  if (!next_ || next_.get() != kp) return false;
  DropInto(previous_, dropped);
  previous_ = std::move(current_);
  current_ = std::move(next_);
  next_.reset();
  has_next_.store(false, std::memory_order_release);
  return true;
}

void Peer::ExpireCurrent() {
  std::lock_guard lock(keypairs_mu_);
  if (current_) current_->send_nonce.store(kRejectAfterMessages);
  if (next_) next_->send_nonce.store(kRejectAfterMessages);
}

void Peer::DropKeypairs(std::vector<uint32_t>& dropped) {
  std::lock_guard lock(keypairs_mu_);
  DropInto(previous_, dropped);
  DropInto(current_, dropped);
  DropInto(next_, dropped);
  has_next_.store(false, std::memory_order_release);
}

bool Peer::GetEndpoint(Endpoint& out) {
  uint64_t hi, lo;
  uint32_t port;
  for (;;) {
    uint32_t seq = endpoint_seq_.load(std::memory_order_acquire);
    if (seq & 1) continue;
    hi = endpoint_ip_hi_.load(std::memory_order_relaxed);
    lo = endpoint_ip_lo_.load(std::memory_order_relaxed);
    port = endpoint_port_.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (endpoint_seq_.load(std::memory_order_relaxed) == seq) break;
  }
  if ((port & 0x10000) == 0) return false;
  std::memcpy(out.ip.data(), &hi, 8);
  std::memcpy(out.ip.data() + 8, &lo, 8);
  out.port = static_cast<uint16_t>(port);
  return true;
}

void Peer::StoreEndpoint(const Endpoint* ep) {
  uint64_t hi = 0, lo = 0;
  uint32_t port = 0;
  if (ep != nullptr) {
    std::memcpy(&hi, ep->ip.data(), 8);
    std::memcpy(&lo, ep->ip.data() + 8, 8);
    port = 0x10000u | ep->port;
  }
  std::lock_guard lock(endpoint_mu_);
  uint32_t seq = endpoint_seq_.load(std::memory_order_relaxed);
  endpoint_seq_.store(seq + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  endpoint_ip_hi_.store(hi, std::memory_order_relaxed);
  endpoint_ip_lo_.store(lo, std::memory_order_relaxed);
  endpoint_port_.store(port, std::memory_order_relaxed);
  endpoint_seq_.store(seq + 2, std::memory_order_release);
}

void Peer::SetEndpoint(const Endpoint& ep) {
  Endpoint current;
  if (GetEndpoint(current) && current == ep) return;
  StoreEndpoint(&ep);
}

void Peer::ClearEndpoint() { StoreEndpoint(nullptr); }

bool Peer::Stage(const uint8_t* packet, size_t len) {
  std::lock_guard lock(staged_mu_);
  size_t count = staged_count_.load(std::memory_order_relaxed);
  bool dropped = count == kMaxStaged;
  if (dropped) {
    staged_head_ = (staged_head_ + 1) % kMaxStaged;
    --count;
  }
  if (!staged_) staged_ = std::make_unique<std::array<std::vector<uint8_t>, kMaxStaged>>();
  std::vector<uint8_t>& slot = (*staged_)[(staged_head_ + count) % kMaxStaged];
  // Header room, packet, then room for the padding and the tag.
  size_t need = kTransportHeaderSize + len + kMaxPaddingSize + crypto::kTagSize;
  if (slot.capacity() < need) slot.reserve(need);
  slot.resize(kTransportHeaderSize + len);
  if (len > 0) std::memcpy(slot.data() + kTransportHeaderSize, packet, len);
  staged_count_.store(count + 1, std::memory_order_relaxed);
  return dropped;
}

bool Peer::Unstage(std::vector<uint8_t>& buf) {
  std::lock_guard lock(staged_mu_);
  size_t count = staged_count_.load(std::memory_order_relaxed);
  if (count == 0) return false;
  buf.swap((*staged_)[staged_head_]);
  staged_head_ = (staged_head_ + 1) % kMaxStaged;
  staged_count_.store(count - 1, std::memory_order_relaxed);
  return true;
}

size_t Peer::FlushStaged() {
  std::lock_guard lock(staged_mu_);
  size_t count = staged_count_.load(std::memory_order_relaxed);
  staged_head_ = 0;
  staged_count_.store(0, std::memory_order_relaxed);
  return count;
}

}  // namespace quorval::wireguard
