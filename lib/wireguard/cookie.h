// SPDX-License-Identifier: GPL-3.0-or-later
// MAC1/MAC2 and cookies: the checker guards this device against handshake floods,
// the generator (one per peer) stamps our handshake messages and keeps the
// cookie a loaded peer gave us.
#pragma once

#include <cstdint>
#include <mutex>

#include "lib/wireguard/constants.h"
#include "lib/wireguard/crypto.h"
#include "lib/wireguard/endpoint.h"

namespace quorval::wireguard {


// The cookie's binding to a datagram's source: address and port.
struct CookieSource {
  uint8_t bytes[18];
  explicit CookieSource(const Endpoint& ep);
};

class CookieChecker {
 public:
  // Keys derive from this device's public key.
  void Init(const crypto::Key& public_key);
  // `msg` is a whole initiation or response; its last 32 bytes are MAC1 and MAC2.
  bool CheckMac1(const uint8_t* msg, size_t size);
  bool CheckMac2(const uint8_t* msg, size_t size, const CookieSource& src, int64_t now);
  // Builds a cookie reply (64 bytes) to `msg` addressed to its sender index.
  bool CreateReply(const uint8_t* msg, size_t size, uint32_t receiver, const CookieSource& src, int64_t now,
                   uint8_t* out);
  ~CookieChecker();

 private:
  std::mutex mu_;
  crypto::HashValue mac1_key_{};
  crypto::Key cookie_key_{};
  crypto::Key secret_{};
  int64_t secret_set_ = 0;
  bool has_secret_ = false;
};

class CookieGenerator {
 public:
  // Keys derive from the peer's public key.
  void Init(const crypto::Key& peer_public_key);
  // Writes MAC1 and, while we hold a fresh cookie, MAC2 into the last 32 bytes of msg.
  void AddMacs(uint8_t* msg, size_t size, int64_t now);
  // Takes the cookie from a reply to the last message we stamped.
  bool ConsumeReply(const uint8_t* reply, int64_t now);
  ~CookieGenerator();

 private:
  std::mutex mu_;
  crypto::HashValue mac1_key_{};
  crypto::Key cookie_key_{};
  crypto::MacValue cookie_{};
  int64_t cookie_set_ = 0;
  bool has_cookie_ = false;
  crypto::MacValue last_mac1_{};
  bool has_last_mac1_ = false;
};

}  // namespace quorval::wireguard
