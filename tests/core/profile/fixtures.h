// SPDX-License-Identifier: GPL-3.0-or-later
// A valid profile for tests, and helpers shared by the profile, store and core tests.
#pragma once

#include <string>

#include "lib/base/aesgcm.h"
#include "lib/base/base64.h"
#include "lib/base/random.h"
#include "core/profile/profile.h"

namespace quorval::testing {

inline profile::Profile ValidProfile(std::string id = "0123456789abcdef0123456789abcdef") {
  profile::Profile p;
  p.version = 1;
  p.id = std::move(id);
  p.name = "Дом <&> \"сервер\"";
  p.server_ygg = "200:1234::1";
  p.port = 51840;
  p.address = "10.89.0.2/32";
  p.server_address = "10.89.0.1";
  p.private_key = "YEocP8ItcvUamsNeMQrMzuDRuQaK3uVlG0uaSmFDoVo=";
  p.server_public_key = "LDw+uMkO2cz/JDmq1HlySz4QQJHnGVoDWG1eXOfKtGk=";
  p.preshared_key = "Qa2G4FqMx3SmxP7uOZoJ9H8bmhb7C8qG8r3CSpTMv0s=";
  p.dns = "1.1.1.1";
  p.mtu = 1200;
  p.peers = std::vector<std::string>{"tls://peer.example.org:443?key=abc", "tcp://[200::5]:9001"};
  return p;
}

// A link around an arbitrary plaintext, sealed the way Seal does it.
inline std::string LinkAround(std::string_view plaintext) {
  std::array<uint8_t, 32> key;
  std::array<uint8_t, 12> nonce;
  MustRandomBytes(key);
  MustRandomBytes(nonce);
  auto box = AesGcm::New(key)->Seal(
      nonce, {reinterpret_cast<const uint8_t*>(plaintext.data()), plaintext.size()}, "QuorvalProfile/v1");
  return "ygg://v1/" + Base64UrlEncode(*box) + "#" + Base64UrlEncode(key);
}

}  // namespace quorval::testing
