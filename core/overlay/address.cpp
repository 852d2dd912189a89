// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/overlay/address.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <charconv>
#include <cstring>

#include "lib/base/ip.h"

namespace quorval::overlay {
namespace {

std::unexpected<Error> AddrError(std::string_view addr, std::string_view why) {
  return Fail("address " + std::string(addr) + ": " + std::string(why));
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return AddrError(hp, kMissingPort);
  std::string_view host;
  size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return AddrError(hp, "missing ']' in address");
    if (end + 1 == hp.size()) return AddrError(hp, kMissingPort);
    if (end + 1 != i) return AddrError(hp, hp[end + 1] == ':' ? kTooManyColons : kMissingPort);
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return AddrError(hp, kTooManyColons);
  }
  if (hp.substr(j).find('[') != std::string_view::npos) return AddrError(hp, "unexpected '[' in address");
  if (hp.substr(k).find(']') != std::string_view::npos) return AddrError(hp, "unexpected ']' in address");
  return std::pair{std::string(host), std::string(hp.substr(i + 1))};
}

Result<uint16_t> LookupTCPPort(std::string_view port) {
  if (port.empty()) return uint16_t{0};
  if (AllDigits(port)) {
    unsigned long v = 0;
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    if (ec != std::errc() || v > 65535) return AddrError(port, "invalid port");
    return static_cast<uint16_t>(v);
  }
  // The services table only: a file lookup, never the network.
  std::string name(port);
  servent entry{};
  servent* found = nullptr;
  char buf[1024];
  if (getservbyname_r(name.c_str(), "tcp", &entry, buf, sizeof buf, &found) != 0 || found == nullptr) {
    return Fail("lookup tcp/" + name + ": unknown port");
  }
  return static_cast<uint16_t>(ntohs(static_cast<uint16_t>(found->s_port)));
}

std::optional<ParsedIP> ParseIP(std::string_view text) {
  auto addr = ParseAddr(text);
  if (!addr) return std::nullopt;
  ParsedIP out;
  out.ip = addr->bytes;
  out.v4 = addr->Is4();
  out.zoned = !addr->zone.empty();
  return out;
}

std::optional<std::pair<ParsedIP, uint16_t>> ParseAddrPort(std::string_view text) {
  size_t i = text.rfind(':');
  if (i == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, i);
  std::string_view port = text.substr(i + 1);
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  auto ip = ParseIP(host);
  if (!ip || ip->v4 == bracketed) return std::nullopt;  // IPv6 needs brackets, IPv4 must not have them
  if (!AllDigits(port)) return std::nullopt;
  unsigned long v = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  if (ec != std::errc() || ptr != port.data() + port.size() || v > 65535) return std::nullopt;
  return std::pair{*ip, static_cast<uint16_t>(v)};
}

std::string FormatAddrPort(const IPv6Addr& ip, uint16_t port) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (IsV4Mapped(ip)) {
    inet_ntop(AF_INET, ip.data() + 12, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(port);
  }
  inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
  return "[" + std::string(buf) + "]:" + std::to_string(port);
}

}  // namespace quorval::overlay
