// SPDX-License-Identifier: GPL-3.0-or-later
// TCP throughput (iperf3) from a client namespace to an "internet" namespace
// through a server namespace, road by road (roads.h lists them), with what it
// costs the client.
//
// Every road is measured both ways on one set-up: the upload (iperf3 from the
// client) and the download (iperf3 -R, the internet host sends). For each
// direction: Mbit/s at the receiver, the client's CPU seconds per GB moved
// (user + system of the client-side processes: our session's process, or
// yggdrasil-go + wireguard-go), TCP retransmits (at the sender), the ping RTT through the tunnel (idle, and
// under that direction's load, with its worst and its losses), the client side's context switches per
// packet crossing its tunnel interface, and the drops on both sides counted over that transfer; for our
// session also where its WireGuard device and its overlay dropped packets, and its process's user-space
// copies of packet-sized buffers and heap allocations per packet (bench/copy_count.h, bench/alloc_count.h;
// its CPU figures include what that counting costs).
// Rounds alternate the roads and the order of the directions; with more than one the medians are printed.
// --cpus N pins the bench and everything it starts to N CPUs (a smaller machine on a bigger one).
// Needs root.
//
//   bench_tunnel [SECONDS] [--seconds N] [--rounds N] [--roads R1,R3,R4,...] [--directions up,down]
//                [--cpus N] [--ygg-go PATH] [--wireguard-go PATH] [--wireguard-go-2 PATH]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/copy_count.h"
#include "bench/cpu_pin.h"
#include "bench/tunnel/figures.h"
#include "bench/tunnel/measure.h"
#include "bench/tunnel/roads.h"
#include "tests/netns/netns.h"

namespace quorval::bench {
namespace {

using Runs = std::map<std::pair<std::string, Dir>, std::vector<Figure>>;

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// A figure with `digits` decimals, or "not measured" where it is negative.
std::string Fixed(double v, int digits) {
  if (v < 0) return "not measured";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

// false: print the usage.
bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--seconds") {
      o->seconds = std::max(1, std::atoi(value().c_str()));
    } else if (a == "--rounds") {
      o->rounds = std::max(1, std::atoi(value().c_str()));
    } else if (a == "--cpus") {
      o->cpus = std::atoi(value().c_str());
      if (o->cpus < 1) return false;
    } else if (a == "--ygg-go") {
      o->ygg_go = value();
    } else if (a == "--wireguard-go") {
      o->wireguard_go = value();
    } else if (a == "--wireguard-go-2") {
      o->wireguard_go_2 = value();
    } else if (a == "--roads") {
      o->roads.clear();
      std::stringstream in(value());
      for (std::string r; std::getline(in, r, ',');) o->roads.push_back(r);
    } else if (a == "--directions") {
      o->up = o->down = false;
      std::stringstream in(value());
      for (std::string d; std::getline(in, d, ',');) {
        o->up = o->up || d == "up";
        o->down = o->down || d == "down";
      }
      if (!o->up && !o->down) o->up = o->down = true;
    } else if (!a.empty() && std::isdigit(static_cast<unsigned char>(a[0]))) {
      o->seconds = std::max(1, std::atoi(a.c_str()));
    } else {
      return false;
    }
  }
  return true;
}

// Against the best reference that ran (by the direction in question).
Figure BestReference(Runs& runs, Dir d, std::string* id) {
  Figure best;
  for (const char* ref : {"R2", "R1"}) {
    if (runs.count({ref, d}) == 0) continue;
    Figure m = MedianOf(runs[{ref, d}]);
    if (m.mbit && (!best.mbit || *m.mbit > *best.mbit)) {
      best = m;
      *id = ref;
    }
  }
  return best;
}

void PrintSummaries(const Options& o, Runs& runs) {
  // R4 against the best reference road, each direction on its own.
  for (Dir d : {Dir::kUp, Dir::kDown}) {
    if ((d == Dir::kUp ? !o.up : !o.down) || runs.count({"R4", d}) == 0) continue;
    std::string ref_id;
    const Figure best_ref = BestReference(runs, d, &ref_id);
    const Figure ours = MedianOf(runs[{"R4", d}]);
    if (!best_ref.mbit || !ours.mbit) continue;
    std::printf("R4 %s against %s: throughput %.2f x (goal >= 2)", DirName(d), ref_id.c_str(),
                *ours.mbit / *best_ref.mbit);
    if (ours.cpu_s_per_gb > 0 && best_ref.cpu_s_per_gb > 0)
      std::printf(", client CPU per byte %.2f x (goal <= 0.3)", ours.cpu_s_per_gb / best_ref.cpu_s_per_gb);
    std::printf(", retransmits %ld vs %ld (goal <=)", ours.retransmits, best_ref.retransmits);
    if (ours.rtt_load_ms > 0 && best_ref.rtt_load_ms > 0)
      std::printf(", RTT under load %.2f vs %.2f ms (goal <=)", ours.rtt_load_ms, best_ref.rtt_load_ms);
    std::printf("\n");
  }
  // Our sessions' downloads: against their own uploads and against each reference road's download
  // (R1 runs the same wireguard-go as R3's server, R2 the second build on both ends).
  for (const char* id : {"R3", "R6", "R4", "R5"}) {
    if (!o.down || runs.count({id, Dir::kDown}) == 0) continue;
    const Figure down = MedianOf(runs[{id, Dir::kDown}]);
    if (!down.mbit) continue;
    std::printf("%s download %.1f Mbit/s", id, *down.mbit);
    if (runs.count({id, Dir::kUp})) {
      const Figure up = MedianOf(runs[{id, Dir::kUp}]);
      if (up.mbit && *up.mbit > 0) std::printf(": %.2f x its upload (goal >= 0.9)", *down.mbit / *up.mbit);
    }
    for (const char* ref : {"R1", "R2"}) {
      if (runs.count({ref, Dir::kDown}) == 0) continue;
      const Figure r = MedianOf(runs[{ref, Dir::kDown}]);
      if (!r.mbit || *r.mbit <= 0) continue;
      std::printf("; %.2f x %s's download (goal >= 1), RTT under the download %.2f vs %.2f ms (goal <=)",
                  *down.mbit / *r.mbit, ref, down.rtt_load_ms, r.rtt_load_ms);
    }
    if (down.own_drops >= 0)
      std::printf("; drops in our process over the rounds %ld (goal 0)", down.own_drops);
    std::printf("\n");
  }
  // R6 beside R3: the same session and server node, the server's wireguard-go the second build.
  for (Dir d : {Dir::kUp, Dir::kDown}) {
    if (runs.count({"R6", d}) == 0 || runs.count({"R3", d}) == 0) continue;
    const Figure r6 = MedianOf(runs[{"R6", d}]), r3 = MedianOf(runs[{"R3", d}]);
    if (!r6.mbit || !r3.mbit || *r3.mbit <= 0) continue;
    std::printf("R6 %s %.1f Mbit/s against R3's %.1f: %.2f x", DirName(d), *r6.mbit, *r3.mbit,
                *r6.mbit / *r3.mbit);
    if (r6.cpu_s_per_gb > 0 && r3.cpu_s_per_gb > 0)
      std::printf(", client CPU per byte %.2f vs %.2f s/GB", r6.cpu_s_per_gb, r3.cpu_s_per_gb);
    std::printf(", retransmits %ld vs %ld\n", r6.retransmits, r3.retransmits);
  }
  // Our session's copies and allocations per packet, road by road (goals: at most one copy, no allocation).
  bool header = false;
  for (const char* id : {"R3", "R6", "R4", "R5"}) {
    for (Dir d : {Dir::kUp, Dir::kDown}) {
      if (runs.count({id, d}) == 0) continue;
      const Figure m = MedianOf(runs[{id, d}]);
      if (m.counted_packets < 0) continue;
      if (!header) {
        std::printf(
            "per packet in our session's process (copies of >= %zu bytes; goals: copies <= 1, "
            "allocations 0):\n",
            kCopyThreshold);
        header = true;
      }
      std::printf("  %s %-4s copies %s, bytes copied per byte %s, allocations %s (%.0f packets)\n", id,
                  DirName(d), Fixed(m.copies_per_packet, 2).c_str(),
                  Fixed(m.copied_bytes_per_byte, 2).c_str(), Fixed(m.allocs_per_packet, 3).c_str(),
                  m.counted_packets);
    }
  }
}

}  // namespace
}  // namespace quorval::bench

int main(int argc, char** argv) {
  using namespace quorval::bench;
  Options o;
  if (!ParseOptions(argc, argv, &o)) {
    std::fprintf(
        stderr,
        "usage: bench_tunnel [SECONDS] [--seconds N] [--rounds N] [--roads R1,R2,R3,R6,R4,R5,V,P]\n"
        "                    [--directions up,down] [--cpus N] [--ygg-go PATH] [--wireguard-go PATH]\n"
        "                    [--wireguard-go-2 PATH]\n");
    return 2;
  }
  // Before any thread or child exists, so that all of them inherit the set.
  std::string pinned;
  if (o.cpus > 0) {
    std::string error;
    pinned = PinToCpus(o.cpus, &error);
    if (pinned.empty()) {
      std::fprintf(stderr, "bench_tunnel: --cpus %d: %s\n", o.cpus, error.c_str());
      return 2;
    }
  }
  const std::string counters = CheckProcessCounters();
  if (o.ygg_go.empty() && getenv("QUORVAL_YGG_GO")) o.ygg_go = getenv("QUORVAL_YGG_GO");
  if (auto why = quorval::testing::NetnsUnavailableReason(); !why.empty()) {
    std::printf("bench_tunnel: skipped: %s\n", why.c_str());
    return 0;
  }
  std::vector<Dir> dirs;
  if (o.up) dirs.push_back(Dir::kUp);
  if (o.down) dirs.push_back(Dir::kDown);
  std::printf(
      "bench_tunnel: iperf3 TCP, %d s per road and direction (%s), %d round(s), tunnel MTU %d; "
      "wireguard-go %s",
      o.seconds,
      o.up && o.down ? "upload, then download with -R"
      : o.up         ? "upload"
                     : "download with -R",
      o.rounds, kMtu, o.wireguard_go.c_str());
  if (!o.wireguard_go_2.empty()) std::printf(", 2nd wireguard-go %s", o.wireguard_go_2.c_str());
  if (!o.ygg_go.empty()) std::printf(", yggdrasil-go %s", o.ygg_go.c_str());
  std::printf(
      "\nCPU: the client side's user + system seconds per GB received; retrans: at the sender; max ms, "
      "loss%%: the pings under load\n");
  if (!pinned.empty())
    std::printf("pinned to %d CPU(s): %s (the bench, its children and the servers)\n", o.cpus,
                pinned.c_str());
  std::printf("%s\nmachine load at the start (1, 5, 15 min): %s\n", counters.c_str(), LoadAverage().c_str());
  std::fflush(stdout);

  std::vector<Road> roads;
  for (Road& r : Roads(o)) {
    if (std::find(o.roads.begin(), o.roads.end(), r.id) == o.roads.end()) continue;
    if (!r.unavailable.empty()) {
      std::printf("%-52s  %s\n", r.label.c_str(), r.unavailable.c_str());
      continue;
    }
    roads.push_back(std::move(r));
  }
  Runs runs;
  for (int round = 1; round <= o.rounds; ++round) {
    std::printf("-- round %d\n", round);
    PrintHeader();
    // Alternate the order of the roads and of the directions, so that a change in machine
    // load does not always hit the same road or the same direction.
    std::vector<Road*> order;
    for (Road& r : roads) order.push_back(&r);
    std::vector<Dir> round_dirs = dirs;
    if (round % 2 == 0) {
      std::reverse(order.begin(), order.end());
      std::reverse(round_dirs.begin(), round_dirs.end());
    }
    for (Road* r : order) {
      Figures f = r->run(round_dirs);
      for (Dir d : dirs) {  // printed upload first whatever the order they ran in
        PrintRow(RowLabel(r->id, r->label, d), f[d]);
        runs[{r->id, d}].push_back(f[d]);
      }
    }
  }
  if (o.rounds > 1) {
    std::printf("-- medians over %d rounds\n", o.rounds);
    PrintHeader();
    for (Road& r : roads)
      for (Dir d : dirs) PrintRow(RowLabel(r.id, r.label, d), MedianOf(runs[{r.id, d}]));
  }
  PrintSummaries(o, runs);
  std::printf("machine load at the end (1, 5, 15 min): %s\n", LoadAverage().c_str());
  std::printf("(figures depend on how busy the machine's cores are with other work)\n");
  return 0;
}
