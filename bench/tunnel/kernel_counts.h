// SPDX-License-Identifier: GPL-3.0-or-later
// What the kernel and the lab's processes count, read before and after a transfer:
// context switches, a tunnel interface's packets and drops, each namespace's
// queue and UDP receive-buffer drops, the machine's input backlog, and our overlay
// peer's own drops.
#pragma once

#include <string>
#include <utility>

#include "tests/tools/server-ns/lab.h"

namespace quorval::bench {

// Context switches (voluntary and not) of all a process's threads so far.
double ContextSwitches(int pid);

// An interface's counters in the client namespace. For a TUN device "tx" is what the
// kernel handed to the reader (the client's uploads) and "rx" what was written to it
// (its downloads); tx drops: the reader did not keep up; rx drops: packets written to
// it that the kernel did not take.
struct InterfaceCounts {
  double packets = 0;  // received plus sent
  double tx_dropped = 0;
  double rx_dropped = 0;
  double rx_packets = 0;
  double tx_packets = 0;
  double rx_bytes = 0;
  double tx_bytes = 0;
  double mtu = 0;
};
// Packets sent (tx) or received over an interval. With TUN offloads the kernel counts a
// super-packet of up to 64 KB as one packet: this counts packets of the interface's MTU
// instead where that makes more.
double TxSegments(const InterfaceCounts& before, const InterfaceCounts& after);
double RxSegments(const InterfaceCounts& before, const InterfaceCounts& after);
InterfaceCounts InterfaceCounters(testing::Lab& lab, const std::string& ifname);

// Where a namespace's kernel drops: every interface's outgoing drops (a TUN whose
// reader falls behind, a full veth) and the UDP receive-buffer overflows, v4 and v6.
struct NamespaceDrops {
  double queue = 0;
  double udp = 0;
};
NamespaceDrops KernelDrops(testing::Netns& ns);

// Packets the kernel dropped because a CPU's input backlog was full
// (/proc/net/softnet_stat, second column, hex; one line per CPU, all namespaces).
double BacklogDrops();

// Our overlay peer's drop counts from the last "drops link-send N receive M" line of
// its log (it prints one whenever they grow); zeros when it has dropped nothing.
std::pair<long, long> PeerDrops(testing::Lab& lab);

}  // namespace quorval::bench
