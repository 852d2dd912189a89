// SPDX-License-Identifier: GPL-3.0-or-later
// Ed25519 key types shared by every layer of the node.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

namespace quorval::ygg {

using PublicKey = std::array<uint8_t, 32>;   // Ed25519 public key
using PrivateKey = std::array<uint8_t, 64>;  // RFC 8032 expanded form: seed followed by public key

inline PublicKey PublicKeyOf(const PrivateKey& key) {
  PublicKey pk;
  std::copy(key.begin() + 32, key.end(), pk.begin());
  return pk;
}

}  // namespace quorval::ygg
