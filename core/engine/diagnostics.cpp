// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/engine/diagnostics.h"

#include <arpa/inet.h>

namespace quorval::engine {

std::string IPv6Text(const std::array<uint8_t, 16>& ip) {
  char text[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET6, ip.data(), text, sizeof text) == nullptr) return {};
  return text;
}

std::string FormatDiagnostics(std::string_view ip, const StatsMap& stats, std::string_view stack_line,
                              std::string_view events) {
  std::string out;
  out.reserve(ip.size() + stack_line.size() + events.size() + 96);
  out += "Ygg IP: ";
  out += ip;
  out += "\nWireGuard handshake=";
  out += std::to_string(StatOf(stats, kLastHandshake));
  out += "; sent=";
  out += std::to_string(StatOf(stats, kTxBytes));
  out += " received=";
  out += std::to_string(StatOf(stats, kRxBytes));
  out += '\n';
  out += stack_line;
  out += '\n';
  out += events;
  return out;
}

}  // namespace quorval::engine
