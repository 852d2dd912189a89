// SPDX-License-Identifier: GPL-3.0-or-later
// Two overlay daemons in network namespaces, each with a kernel TUN, joined by
// one tcp:// (or quic://) link; iperf3 measures what crosses. Runs our ygg-peer pair and,
// when given, a yggdrasil-go pair the same way, so the figures compare.
#pragma once

#include <optional>
#include <string>

namespace quorval::ygg::bench {

struct PairFigures {
  double udp1280_mbit = 0, udp1280_pps = 0, udp1280_cpu = 0;  // cpu: cores used by both daemons
  double udp64_pps = 0, udp64_cpu = 0;
  double tcp_mbit = 0, tcp_cpu = 0;
};

enum class Daemon { kOurs, kYggdrasilGo };

// Empty when the pair cannot run here (not root, no namespaces, no iperf3).
std::string PairUnavailableReason();
// scheme: the link's carrier, "tcp" or "quic".
std::optional<PairFigures> RunPair(Daemon daemon, const std::string& binary, double seconds, std::string* error,
                                   const std::string& scheme = "tcp");

}  // namespace quorval::ygg::bench
