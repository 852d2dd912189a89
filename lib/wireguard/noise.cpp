// SPDX-License-Identifier: GPL-3.0-or-later
#include "lib/wireguard/noise.h"

#include <cstring>
#include <string_view>

namespace quorval::wireguard {
namespace {

using crypto::Bytes;
using crypto::HashValue;
using crypto::Key;

constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";

Bytes View(std::string_view s) { return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

struct InitialState {
  HashValue chain_key{};
  HashValue hash{};
};

const InitialState& Initial() {
  static const InitialState kState = [] {
    InitialState s;
    crypto::Hash(s.chain_key, {View(kConstruction)});
    crypto::Hash(s.hash, {s.chain_key, View(kIdentifier)});
    return s;
  }();
  return kState;
}

bool MixHash(HashValue& h, Bytes data) { return crypto::Hash(h, {h, data}); }

// Wipes a set of temporaries when it goes out of scope.
template <size_t N>
struct Wiper {
  std::array<Key*, N> keys;
  ~Wiper() {
    for (Key* k : keys) crypto::Wipe(*k);
  }
};

}  // namespace

Tai64n MakeTai64n(int64_t unix_ns) {
  constexpr uint64_t kBase = 0x400000000000000aULL;
  constexpr uint32_t kWhitener = 0x1000000 - 1;
  int64_t secs = unix_ns / 1000000000;
  int64_t nanos = unix_ns % 1000000000;
  if (nanos < 0) {
    nanos += 1000000000;
    secs -= 1;
  }
  uint64_t s = kBase + static_cast<uint64_t>(secs);
  uint32_t n = static_cast<uint32_t>(nanos) & ~kWhitener;
  Tai64n t;
  for (int i = 0; i < 8; ++i) t[i] = static_cast<uint8_t>(s >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) t[8 + i] = static_cast<uint8_t>(n >> (24 - 8 * i));
  return t;
}

bool Tai64nAfter(const Tai64n& a, const Tai64n& b) { return std::memcmp(a.data(), b.data(), a.size()) > 0; }

void Identity::Set(const Key& priv) {
  private_key = priv;
  has_key = !crypto::IsZero(priv.data(), priv.size());
  if (has_key) {
    crypto::PublicKey(public_key, private_key);
  } else {
    public_key.fill(0);
  }
  responder_hash = Initial().hash;
  MixHash(responder_hash, public_key);
}

void Identity::Clear() {
  crypto::Wipe(private_key);
  public_key.fill(0);
  has_key = false;
}

void Handshake::Precompute(const Identity& identity) {
  if (!identity.has_key || !crypto::Dh(static_static, identity.private_key, remote_static)) {
    crypto::Wipe(static_static);
  }
}

void Handshake::ClearExchange() {
  crypto::Wipe(hash);
  crypto::Wipe(chain_key);
  crypto::Wipe(local_ephemeral);
  crypto::Wipe(remote_ephemeral);
  state = State::kZeroed;
}

Handshake::~Handshake() {
  ClearExchange();
  crypto::Wipe(preshared_key);
  crypto::Wipe(static_static);
}

InitiationScratch::~InitiationScratch() {
  crypto::Wipe(hash);
  crypto::Wipe(chain_key);
}

bool CreateInitiation(const Identity& identity, Handshake& hs, const Tai64n& now, uint32_t local_index,
                      uint8_t* msg) {
  if (!identity.has_key || crypto::IsZero(hs.static_static.data(), 32)) return false;
  Key k{}, dh{}, ephemeral_pub{};
  Wiper<2> wipe{{&k, &dh}};

  hs.chain_key = Initial().chain_key;
  hs.hash = Initial().hash;
  if (!MixHash(hs.hash, hs.remote_static)) return false;

  crypto::GenerateKeypair(hs.local_ephemeral, ephemeral_pub);
  std::memset(msg, 0, kInitiationSize);
  StoreLe32(msg, kMessageInitiation);
  StoreLe32(msg + initiation::kSender, local_index);
  std::memcpy(msg + initiation::kEphemeral, ephemeral_pub.data(), 32);
  if (!crypto::Kdf1(hs.chain_key, hs.chain_key, ephemeral_pub)) return false;
  if (!MixHash(hs.hash, ephemeral_pub)) return false;

  // Our static key, encrypted.
  if (!crypto::Dh(dh, hs.local_ephemeral, hs.remote_static)) return false;
  if (!crypto::Kdf2(hs.chain_key, k, hs.chain_key, dh)) return false;
  crypto::Seal(msg + initiation::kStatic, k, 0, identity.public_key, hs.hash);
  if (!MixHash(hs.hash, Bytes(msg + initiation::kStatic, 48))) return false;

  // The timestamp, encrypted.
  if (!crypto::Kdf2(hs.chain_key, k, hs.chain_key, hs.static_static)) return false;
  crypto::Seal(msg + initiation::kTimestamp, k, 0, now, hs.hash);
  if (!MixHash(hs.hash, Bytes(msg + initiation::kTimestamp, 28))) return false;

  hs.local_index = local_index;
  hs.state = Handshake::State::kInitiationCreated;
  return true;
}

bool OpenInitiation(const Identity& identity, const uint8_t* msg, InitiationScratch& s) {
  if (!identity.has_key || LoadLe32(msg) != kMessageInitiation) return false;
  Key k{}, dh{};
  Wiper<2> wipe{{&k, &dh}};

  s.hash = identity.responder_hash;
  s.chain_key = Initial().chain_key;
  std::memcpy(s.remote_ephemeral.data(), msg + initiation::kEphemeral, 32);
  if (!crypto::Kdf1(s.chain_key, s.chain_key, s.remote_ephemeral)) return false;
  if (!MixHash(s.hash, s.remote_ephemeral)) return false;

  if (!crypto::Dh(dh, identity.private_key, s.remote_ephemeral)) return false;
  if (!crypto::Kdf2(s.chain_key, k, s.chain_key, dh)) return false;
  if (!crypto::Open(s.remote_static.data(), k, 0, Bytes(msg + initiation::kStatic, 48), s.hash)) return false;
  return MixHash(s.hash, Bytes(msg + initiation::kStatic, 48));
}

ConsumeResult FinishInitiation(Handshake& hs, InitiationScratch& s, const uint8_t* msg, int64_t now,
                               int64_t flood_interval_ns) {
  if (crypto::IsZero(hs.static_static.data(), 32)) return ConsumeResult::kInvalid;
  Key k{};
  Wiper<1> wipe{{&k}};
  Tai64n timestamp{};
  if (!crypto::Kdf2(s.chain_key, k, s.chain_key, hs.static_static)) return ConsumeResult::kInvalid;
  if (!crypto::Open(timestamp.data(), k, 0, Bytes(msg + initiation::kTimestamp, 28), s.hash)) {
    return ConsumeResult::kInvalid;
  }
  if (!MixHash(s.hash, Bytes(msg + initiation::kTimestamp, 28))) return ConsumeResult::kInvalid;

  if (!Tai64nAfter(timestamp, hs.last_timestamp)) return ConsumeResult::kReplay;
  if (hs.has_initiation_consumption && now - hs.last_initiation_consumption <= flood_interval_ns) {
    return ConsumeResult::kFlood;
  }

  hs.hash = s.hash;
  hs.chain_key = s.chain_key;
  hs.remote_ephemeral = s.remote_ephemeral;
  hs.remote_index = LoadLe32(msg + initiation::kSender);
  hs.last_timestamp = timestamp;
  hs.last_initiation_consumption = now;
  hs.has_initiation_consumption = true;
  crypto::Wipe(hs.local_ephemeral);
  hs.state = Handshake::State::kInitiationConsumed;
  return ConsumeResult::kOk;
}

bool CreateResponse(Handshake& hs, uint32_t local_index, uint8_t* msg) {
  if (hs.state != Handshake::State::kInitiationConsumed) return false;
  Key k{}, dh{}, tau{}, ephemeral_pub{};
  Wiper<3> wipe{{&k, &dh, &tau}};

  std::memset(msg, 0, kResponseSize);
  StoreLe32(msg, kMessageResponse);
  StoreLe32(msg + response::kSender, local_index);
  StoreLe32(msg + response::kReceiver, hs.remote_index);

  crypto::GenerateKeypair(hs.local_ephemeral, ephemeral_pub);
  std::memcpy(msg + response::kEphemeral, ephemeral_pub.data(), 32);
  if (!MixHash(hs.hash, ephemeral_pub)) return false;
  if (!crypto::Kdf1(hs.chain_key, hs.chain_key, ephemeral_pub)) return false;

  if (!crypto::Dh(dh, hs.local_ephemeral, hs.remote_ephemeral)) return false;
  if (!crypto::Kdf1(hs.chain_key, hs.chain_key, dh)) return false;
  if (!crypto::Dh(dh, hs.local_ephemeral, hs.remote_static)) return false;
  if (!crypto::Kdf1(hs.chain_key, hs.chain_key, dh)) return false;

  if (!crypto::Kdf3(hs.chain_key, tau, k, hs.chain_key, hs.preshared_key)) return false;
  if (!MixHash(hs.hash, tau)) return false;
  crypto::Seal(msg + response::kEmpty, k, 0, Bytes(), hs.hash);
  if (!MixHash(hs.hash, Bytes(msg + response::kEmpty, 16))) return false;

  hs.local_index = local_index;
  hs.state = Handshake::State::kResponseCreated;
  return true;
}

bool ConsumeResponse(const Identity& identity, Handshake& hs, const uint8_t* msg) {
  if (hs.state != Handshake::State::kInitiationCreated || !identity.has_key) return false;
  if (LoadLe32(msg) != kMessageResponse) return false;
  Key k{}, dh{}, tau{}, chain{}, remote_ephemeral{};
  HashValue hash = hs.hash;
  Wiper<4> wipe{{&k, &dh, &tau, &chain}};
  chain = hs.chain_key;

  std::memcpy(remote_ephemeral.data(), msg + response::kEphemeral, 32);
  if (!MixHash(hash, remote_ephemeral)) return false;
  if (!crypto::Kdf1(chain, chain, remote_ephemeral)) return false;

  if (!crypto::Dh(dh, hs.local_ephemeral, remote_ephemeral)) return false;
  if (!crypto::Kdf1(chain, chain, dh)) return false;
  if (!crypto::Dh(dh, identity.private_key, remote_ephemeral)) return false;
  if (!crypto::Kdf1(chain, chain, dh)) return false;

  if (!crypto::Kdf3(chain, tau, k, chain, hs.preshared_key)) return false;
  if (!MixHash(hash, tau)) return false;
  uint8_t empty[1];
  if (!crypto::Open(empty, k, 0, Bytes(msg + response::kEmpty, 16), hash)) return false;
  if (!MixHash(hash, Bytes(msg + response::kEmpty, 16))) return false;

  hs.hash = hash;
  hs.chain_key = chain;
  hs.remote_index = LoadLe32(msg + response::kSender);
  crypto::Wipe(hs.local_ephemeral);
  hs.state = Handshake::State::kResponseConsumed;
  return true;
}

bool DeriveKeys(Handshake& hs, Key& send, Key& receive, bool& is_initiator) {
  bool ok = false;
  if (hs.state == Handshake::State::kResponseConsumed) {
    ok = crypto::Kdf2(send, receive, hs.chain_key, Bytes());
    is_initiator = true;
  } else if (hs.state == Handshake::State::kResponseCreated) {
    ok = crypto::Kdf2(receive, send, hs.chain_key, Bytes());
    is_initiator = false;
  }
  hs.ClearExchange();
  return ok;
}

}  // namespace quorval::wireguard
