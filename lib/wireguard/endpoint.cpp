// SPDX-License-Identifier: GPL-3.0-or-later
#include "lib/wireguard/endpoint.h"

#include <charconv>
#include <cstring>

#include "lib/wireguard/allowed_ips.h"

namespace quorval::wireguard {

std::string ToString(const Endpoint& ep) {
  if (ep.Is4()) return FormatIp(ep.ip.data() + 12, false) + ":" + std::to_string(ep.port);
  return "[" + FormatIp(ep.ip.data(), true) + "]:" + std::to_string(ep.port);
}

bool ParseEndpoint(std::string_view text, Endpoint& out) {
  std::string_view host, port;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    if (host.find(':') == std::string_view::npos) return false;
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return false;  // bare IPv6 needs brackets
  }
  if (port.empty() || port.size() > 5) return false;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  unsigned value = 0;
  std::from_chars(port.data(), port.data() + port.size(), value);
  if (value == 0 || value > 65535) return false;
  std::array<uint8_t, 16> addr;
  bool v6 = false;
  if (!ParseIp(host, addr, v6)) return false;
  Endpoint ep;
  if (v6) {
    ep.ip = addr;
  } else {
    ep.ip = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, addr[0], addr[1], addr[2], addr[3]};
  }
  ep.port = static_cast<uint16_t>(value);
  out = ep;
  return true;
}

}  // namespace quorval::wireguard
