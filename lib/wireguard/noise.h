// SPDX-License-Identifier: GPL-3.0-or-later
// The Noise_IKpsk2 handshake: building and consuming initiations and responses,
// and deriving the transport keys. Pure functions over the handshake state; the
// caller holds whatever locks guard that state.
#pragma once

#include <array>
#include <cstdint>

#include "lib/wireguard/crypto.h"
#include "lib/wireguard/messages.h"

namespace quorval::wireguard {

using Tai64n = std::array<uint8_t, 12>;

// TAI64N of a Unix time in nanoseconds, with the low bits of the nanoseconds
// cleared so that the timestamp does not leak precise timing.
Tai64n MakeTai64n(int64_t unix_ns);
// True when a is later than b.
bool Tai64nAfter(const Tai64n& a, const Tai64n& b);

// This device's static key pair.
struct Identity {
  crypto::Key private_key{};
  crypto::Key public_key{};
  bool has_key = false;
  // Hash state after mixing our own public key: the responder's starting point.
  crypto::HashValue responder_hash{};

  void Set(const crypto::Key& priv);
  void Clear();
  ~Identity() { Clear(); }
};

struct Handshake {
  enum class State { kZeroed, kInitiationCreated, kInitiationConsumed, kResponseCreated, kResponseConsumed };

  State state = State::kZeroed;
  crypto::Key remote_static{};
  crypto::Key preshared_key{};
  crypto::Key static_static{};  // DH(our static, their static); zero when unusable
  crypto::HashValue hash{};
  crypto::Key chain_key{};
  crypto::Key local_ephemeral{};
  crypto::Key remote_ephemeral{};
  uint32_t local_index = 0;
  uint32_t remote_index = 0;
  Tai64n last_timestamp{};
  int64_t last_initiation_consumption = 0;  // monotonic ns; 0 = never
  bool has_initiation_consumption = false;
  int64_t last_sent_handshake = 0;  // monotonic ns
  bool has_sent_handshake = false;

  // Recomputes static_static for a new local identity.
  void Precompute(const Identity& identity);
  // Forgets the half-done exchange (keys, ephemeral, state) but not the
  // configuration or the replay guards.
  void ClearExchange();
  ~Handshake();
};

// Fills msg (148 bytes) up to, not including, the MACs. `local_index` becomes our sender index.
bool CreateInitiation(const Identity& identity, Handshake& hs, const Tai64n& now, uint32_t local_index,
                      uint8_t* msg);

// What an initiation reveals before we know which peer sent it.
struct InitiationScratch {
  crypto::HashValue hash{};
  crypto::Key chain_key{};
  crypto::Key remote_static{};
  crypto::Key remote_ephemeral{};
  ~InitiationScratch();
};
// First half of consuming an initiation: decrypts the sender's static key.
bool OpenInitiation(const Identity& identity, const uint8_t* msg, InitiationScratch& scratch);

enum class ConsumeResult { kOk, kInvalid, kReplay, kFlood };
// Second half, on the sender's handshake state: the timestamp, the replay and flood
// guards, and the state change. `now` is monotonic ns.
ConsumeResult FinishInitiation(Handshake& hs, InitiationScratch& scratch, const uint8_t* msg, int64_t now,
                               int64_t flood_interval_ns);

// Fills msg (92 bytes) up to the MACs; requires state kInitiationConsumed.
bool CreateResponse(Handshake& hs, uint32_t local_index, uint8_t* msg);
// Consumes a response to our initiation; requires state kInitiationCreated.
bool ConsumeResponse(const Identity& identity, Handshake& hs, const uint8_t* msg);

// Derives the transport keys after a completed exchange and clears the exchange.
bool DeriveKeys(Handshake& hs, crypto::Key& send, crypto::Key& receive, bool& is_initiator);

}  // namespace quorval::wireguard
