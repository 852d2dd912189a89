// SPDX-License-Identifier: GPL-3.0-or-later
#include <sodium.h>

#include <algorithm>

#include "lib/base/sodium.h"
#include "lib/base/base64.h"
#include "lib/base/hex.h"
#include "lib/base/random.h"
#include "lib/base/wipe.h"
#include "core/profile/profile.h"

namespace quorval::profile {

Result<Key> KeyBytes(std::string_view text) {
  auto raw = Base64Decode(text);
  if (!raw || raw->size() != 32) {
    if (raw) Wipe(*raw);
    return Fail("неверный ключ WireGuard");
  }
  Key key;
  std::copy(raw->begin(), raw->end(), key.begin());
  Wipe(*raw);
  if (std::all_of(key.begin(), key.end(), [](uint8_t b) { return b == 0; })) return Fail("нулевой ключ WireGuard");
  return key;
}

Result<KeyPair> NewKey() {
  if (!SodiumReady()) return Fail("libsodium initialisation failed");
  Key priv, pub;
  if (auto st = RandomBytes(priv); !st) return std::unexpected(st.error());
  // X25519 clamps the scalar itself; the private key is kept as drawn.
  if (crypto_scalarmult_curve25519_base(pub.data(), priv.data()) != 0) {
    Wipe(priv);
    return Fail("X25519 failed");
  }
  KeyPair kp{Base64Encode(priv), Base64Encode(pub)};
  Wipe(priv);
  return kp;
}

std::string RandomKey() {
  Key key;
  MustRandomBytes(key);
  std::string text = Base64Encode(key);
  Wipe(key);
  return text;
}

std::string NewID() {
  std::array<uint8_t, 16> raw;
  MustRandomBytes(raw);
  return HexEncode(raw);
}

}  // namespace quorval::profile
