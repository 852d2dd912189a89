// SPDX-License-Identifier: GPL-3.0-or-later
#include <algorithm>
#include <cctype>

#include "lib/base/hex.h"
#include "lib/base/ip.h"
#include "lib/base/uri.h"
#include "lib/base/wipe.h"
#include "core/profile/profile.h"

namespace quorval::profile {
namespace {

constexpr size_t kMaxNameBytes = 160;
constexpr size_t kMaxPeers = 16;
constexpr size_t kMaxPeerBytes = 2048;

bool InYggdrasilRange(const IpAddr& ip) { return ip.Is6() && (ip.bytes[0] & 0xfe) == 0x02; }

bool SchemeAllowed(std::string scheme) {
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  return scheme == "tcp" || scheme == "tls" || scheme == "quic";
}

bool PortInRange(const std::string& digits) {
  if (digits.empty()) return false;
  long value = 0;
  for (char c : digits) {
    value = value * 10 + (c - '0');
    if (value > 65535) return false;
  }
  return value >= 1;
}

Status ValidatePeer(const std::string& peer) {
  auto uri = ParseUri(peer);
  if (!uri || uri->host.empty() || uri->userinfo || uri->fragment || peer.size() > kMaxPeerBytes)
    return Fail("неверный URI пира");
  if (!SchemeAllowed(uri->scheme)) return Fail("неверный URI пира");
  if (!PortInRange(uri->port)) return Fail("неверный порт пира");
  return Ok();
}

}  // namespace

Status ValidatePeers(const std::vector<std::string>& peers) {
  if (peers.empty() || peers.size() > kMaxPeers) return Fail("нужно от 1 до 16 пиров Yggdrasil");
  for (const auto& peer : peers) {
    if (auto st = ValidatePeer(peer); !st) return st;
  }
  return Ok();
}

Status ValidatePeers(const std::optional<std::vector<std::string>>& peers) {
  static const std::vector<std::string> kNone;
  return ValidatePeers(peers ? *peers : kNone);
}

Status Profile::Validate() const {
  if (version != 1) return Fail("неподдерживаемая версия профиля");
  if (name.size() > kMaxNameBytes || name.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos)
    return Fail("неверное имя профиля");
  if (auto raw = HexDecode(id); !raw || raw->size() != 16) return Fail("неверный идентификатор профиля");

  auto server = ParseAddr(server_ygg);
  if (!server || !InYggdrasilRange(*server) || !server->zone.empty())
    return Fail("нужен IPv6 сервера Yggdrasil из 200::/7");
  if (port < 1024 || port > 65535) return Fail("неверный порт WireGuard");

  auto client = ParsePrefix(address);
  if (!client || !client->addr.Is4() || client->bits != 32 || !client->addr.IsPrivate())
    return Fail("неверный IPv4 адрес клиента");
  auto inner = ParseAddr(server_address);
  if (!inner || !inner->Is4() || !inner->IsPrivate() || *inner == client->addr)
    return Fail("неверный внутренний адрес сервера");
  auto resolver = ParseAddr(dns);
  if (!resolver || !resolver->Is4() || resolver->IsLoopback() || resolver->IsUnspecified() ||
      resolver->IsMulticast())
    return Fail("неверный DNS");
  if (mtu < 576 || mtu > 1400) return Fail("неверный MTU");

  for (const std::string* key : {&private_key, &server_public_key, &preshared_key}) {
    auto k = KeyBytes(*key);
    if (!k) return std::unexpected(k.error());
    Wipe(*k);
  }
  return ValidatePeers(peers);
}

}  // namespace quorval::profile
