// SPDX-License-Identifier: GPL-3.0-or-later
// One transfer through a lab's tunnel and what it cost the client side: iperf3 in
// one direction, ping idle and under load, the client's CPU and context switches,
// the drops on both sides and, when our session runs in this process, its copies
// and heap allocations per packet.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bench/tunnel/figures.h"
#include "tests/tools/server-ns/lab.h"

namespace quorval::bench {

// Which processes are the client side, and its tunnel interface.
struct ClientSide {
  std::vector<int> pids;
  std::string ifname;
  // Our session runs in this very process: count its copies and allocations too.
  bool this_process = false;
};

// Checks once, before anything else runs, that this process's copy and allocation
// counters see what they should; our session's figures carry them only if they do.
// Returns what to print about them.
std::string CheckProcessCounters();

// RTT, then iperf3 between the client namespace and the internet host in one direction,
// with the client side's CPU and context switches over the transfer (none for plain
// routing) and the drops on both sides while it ran.
Figure Measure(testing::Lab& lab, int seconds, const std::optional<ClientSide>& side, Dir dir);

// What a road's own counters say about one transfer: called before it, returns what
// fills the figure in after it.
using CounterProbe = std::function<std::function<void(Figure&, Dir)>()>;

// Each asked-for direction in turn on the same set-up.
Figures MeasureEach(testing::Lab& lab, int seconds, const std::optional<ClientSide>& side,
                    const std::vector<Dir>& dirs, const CounterProbe& probe = {});

// Runs a scenario in a child process: the overlay's packet stack is one per process,
// the child's own CPU is the client's, and the figure survives whatever happens
// in the child after it was measured.
Figures InChild(const std::function<Figures()>& scenario);

}  // namespace quorval::bench
