// SPDX-License-Identifier: GPL-3.0-or-later
// The roads a packet can take from the client namespace to the internet host, each
// set up in a lab of its own and measured both ways:
//
//   R1  wireguard-go over yggdrasil-go, both ends             (needs --ygg-go)
//   R2  as R1 with a second wireguard-go build, e.g. one with TUN offloads
//                                                             (needs --ygg-go, --wireguard-go-2)
//   R3  our session → yggdrasil-go + wireguard-go on the server (needs --ygg-go)
//   R6  our session → yggdrasil-go + the second wireguard-go build on the server
//                                                             (needs --ygg-go, --wireguard-go-2)
//   R4  our session → our overlay peer + our WireGuard device on the server
//   R5  our session → our overlay peer + wireguard-go on the server
//   V   wireguard-go both ends over the plain veth (no overlay)
//   P   plain routing (the limit)
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "bench/tunnel/figures.h"

namespace quorval::bench {

inline constexpr int kMtu = 1200;

struct Options {
  int seconds = 10;
  int rounds = 1;
  int cpus = 0;  // > 0: pin the whole measurement to that many CPUs
  std::string ygg_go;
  std::string wireguard_go = "/usr/bin/wireguard-go";
  std::string wireguard_go_2;
  std::vector<std::string> roads{"R1", "R2", "R3", "R6", "R4", "R5", "V", "P"};
  bool up = true;
  bool down = true;
};

struct Road {
  std::string id;
  std::string label;
  std::function<Figures(const std::vector<Dir>&)> run;
  std::string unavailable;  // why the road cannot run with the given options
};

// Every road, in the order they are printed.
std::vector<Road> Roads(const Options& o);

// What serves our session on the server.
enum class Server {
  kOurOverlayOurDevice,     // R4
  kOurOverlayWireguardGo,   // R5
  kYggGoWireguardGo,        // R3
  kYggGoSecondWireguardGo,  // R6
};

// R3–R6: our tunnel session in the client namespace, in this process (run it in a
// child, InChild, since the overlay's packet stack is one per process).
Figures SessionScenario(const Options& o, Server kind, const std::vector<Dir>& dirs);

}  // namespace quorval::bench
