// SPDX-License-Identifier: GPL-3.0-or-later
#include "lib/wireguard/cookie.h"

#include <cstring>
#include <string_view>

#include "lib/wireguard/messages.h"

namespace quorval::wireguard {
namespace {

using crypto::Bytes;

constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";

Bytes View(std::string_view s) { return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

void DeriveKeys(const crypto::Key& public_key, crypto::HashValue& mac1_key, crypto::Key& cookie_key) {
  crypto::Hash(mac1_key, {View(kLabelMac1), public_key});
  crypto::Hash(cookie_key, {View(kLabelCookie), public_key});
}

}  // namespace

CookieSource::CookieSource(const Endpoint& ep) {
  std::memcpy(bytes, ep.ip.data(), 16);
  bytes[16] = static_cast<uint8_t>(ep.port >> 8);
  bytes[17] = static_cast<uint8_t>(ep.port);
}

void CookieChecker::Init(const crypto::Key& public_key) {
  std::lock_guard lock(mu_);
  DeriveKeys(public_key, mac1_key_, cookie_key_);
  has_secret_ = false;
}

bool CookieChecker::CheckMac1(const uint8_t* msg, size_t size) {
  size_t mac1_at = size - 32;
  crypto::MacValue mac;
  {
    std::lock_guard lock(mu_);
    if (!crypto::Mac(mac, mac1_key_, {Bytes(msg, mac1_at)})) return false;
  }
  return crypto::Equal(mac.data(), msg + mac1_at, mac.size());
}

bool CookieChecker::CheckMac2(const uint8_t* msg, size_t size, const CookieSource& src, int64_t now) {
  size_t mac2_at = size - 16;
  crypto::MacValue cookie, mac;
  {
    std::lock_guard lock(mu_);
    if (!has_secret_ || now - secret_set_ > kCookieRefreshTimeNs) return false;
    if (!crypto::Mac(cookie, secret_, {Bytes(src.bytes, sizeof src.bytes)})) return false;
  }
  bool ok =
      crypto::Mac(mac, cookie, {Bytes(msg, mac2_at)}) && crypto::Equal(mac.data(), msg + mac2_at, mac.size());
  crypto::Wipe(cookie);
  return ok;
}

bool CookieChecker::CreateReply(const uint8_t* msg, size_t size, uint32_t receiver, const CookieSource& src,
                                int64_t now, uint8_t* out) {
  size_t mac1_at = size - 32;
  crypto::MacValue cookie;
  std::lock_guard lock(mu_);
  if (!has_secret_ || now - secret_set_ > kCookieRefreshTimeNs) {
    crypto::RandomBytes(secret_.data(), secret_.size());
    secret_set_ = now;
    has_secret_ = true;
  }
  if (!crypto::Mac(cookie, secret_, {Bytes(src.bytes, sizeof src.bytes)})) return false;
  std::memset(out, 0, kCookieReplySize);
  StoreLe32(out, kMessageCookieReply);
  StoreLe32(out + cookie_reply::kReceiver, receiver);
  crypto::RandomBytes(out + cookie_reply::kNonce, crypto::kXNonceSize);
  crypto::XSeal(out + cookie_reply::kCookie, cookie_key_, out + cookie_reply::kNonce, cookie,
                Bytes(msg + mac1_at, 16));
  crypto::Wipe(cookie);
  return true;
}

CookieChecker::~CookieChecker() { crypto::Wipe(secret_); }

void CookieGenerator::Init(const crypto::Key& peer_public_key) {
  std::lock_guard lock(mu_);
  DeriveKeys(peer_public_key, mac1_key_, cookie_key_);
  has_cookie_ = false;
  has_last_mac1_ = false;
}

void CookieGenerator::AddMacs(uint8_t* msg, size_t size, int64_t now) {
  size_t mac1_at = size - 32, mac2_at = size - 16;
  std::lock_guard lock(mu_);
  crypto::MacValue mac1{}, mac2{};
  crypto::Mac(mac1, mac1_key_, {Bytes(msg, mac1_at)});
  std::memcpy(msg + mac1_at, mac1.data(), 16);
  last_mac1_ = mac1;
  has_last_mac1_ = true;
  if (!has_cookie_ || now - cookie_set_ > kCookieRefreshTimeNs) {
    std::memset(msg + mac2_at, 0, 16);
    return;
  }
  crypto::Mac(mac2, cookie_, {Bytes(msg, mac2_at)});
  std::memcpy(msg + mac2_at, mac2.data(), 16);
}

bool CookieGenerator::ConsumeReply(const uint8_t* reply, int64_t now) {
  std::lock_guard lock(mu_);
  if (!has_last_mac1_) return false;
  crypto::MacValue cookie;
  if (!crypto::XOpen(cookie.data(), cookie_key_, reply + cookie_reply::kNonce,
                     Bytes(reply + cookie_reply::kCookie, 32), last_mac1_)) {
    return false;
  }
  cookie_ = cookie;
  cookie_set_ = now;
  has_cookie_ = true;
  crypto::Wipe(cookie);
  return true;
}

CookieGenerator::~CookieGenerator() { crypto::Wipe(cookie_); }

}  // namespace quorval::wireguard
