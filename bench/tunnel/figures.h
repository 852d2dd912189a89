// SPDX-License-Identifier: GPL-3.0-or-later
// One road's figures for one direction, how they travel from a scenario's process
// to the bench's (JSON), their medians over rounds, and how they are printed.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace quorval::bench {

// Upload: the client sends to the internet host; download: the internet host sends (iperf3 -R).
enum class Dir { kUp, kDown };
const char* DirName(Dir d);

struct Figure {
  std::optional<double> mbit;  // nullopt: not measured
  double cpu_s_per_gb = -1;    // client side; < 0: not measured
  long retransmits = -1;
  double rtt_ms = -1;
  double rtt_load_ms = -1;          // the same ping while iperf3 fills the tunnel
  double rtt_load_max_ms = -1;      // its worst reply
  double ping_load_loss = -1;       // and the share of its pings that got no reply, %
  double switches_per_packet = -1;  // the client side's context switches per tunnel packet
  long tun_queue_drops = -1;        // packets the kernel dropped before the client's TUN reader took them
  long server_queue_drops = -1;     // the server namespace's interfaces: packets dropped on the way out
  long server_udp_drops = -1;       // and its UDP sockets' receive buffers (IPv4 and IPv6)
  long client_queue_drops = -1;     // the same two in the client namespace
  long client_udp_drops = -1;
  long tun_rx_drops = -1;   // packets written to the client's TUN that the kernel dropped
  long backlog_drops = -1;  // the kernel's input backlog, machine-wide (packets written to a TUN land there)
  long peer_link_drops = -1;     // our overlay peer on the server: its link send queues
  long peer_receive_drops = -1;  // and its queue to the packet pipe
  long own_drops = -1;           // every drop our session's counters saw (device and overlay)
  // Our session's process over the transfer, per packet crossing its TUN in the transfer's
  // direction: copies of packet-sized buffers, the bytes they moved per byte crossing, and
  // heap allocations; < 0: not measured.
  double copies_per_packet = -1;
  double copied_bytes_per_byte = -1;
  double allocs_per_packet = -1;
  double counted_packets = -1;  // the packets those were divided by
  // What the kernel counted on the client's TUN over the transfer (a super-packet is one),
  // in the transfer's direction and both ways, and the packets switches_per_packet was
  // divided by. counted_packets and switch_packets count packets of the MTU where the
  // kernel's counts make fewer; a road whose TUN adapter counts its segments puts in the
  // exact figures (Rescale). Not carried in JSON: used where the transfer ran.
  double kernel_packets = -1;
  double kernel_packets_both = -1;
  double switch_packets = -1;
  std::string drops;            // our client's WireGuard drop counters, when our session ran
  std::string overlay_drops;    // and its overlay's (node and stack queues)
  std::string note;             // why not measured, or extra facts
};

// Divides the per-packet figures by the packets that crossed in the transfer's direction
// (`packets`) and both ways (`packets_both`) instead of the counts they were divided by.
void Rescale(Figure& f, double packets, double packets_both);

// A road's figures by direction.
using Figures = std::map<Dir, Figure>;

nlohmann::json ToJson(const Figures& figures);
Figures FiguresFromJson(const nlohmann::json& j);

// Both directions unmeasured, for the same reason.
Figures NotMeasured(const std::string& why);

double Median(std::vector<double> v);
// The medians of the measured runs (drops in our process as their sum).
Figure MedianOf(const std::vector<Figure>& runs);

void PrintHeader();
// The row and, under it, the drops (and our process's copies and allocations) it saw.
void PrintRow(const std::string& label, const Figure& f);
// The upload keeps the road's own label; the download is named after it.
std::string RowLabel(const std::string& id, const std::string& label, Dir d);

}  // namespace quorval::bench
