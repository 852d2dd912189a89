// SPDX-License-Identifier: GPL-3.0-or-later
#include "bench/tunnel/figures.h"

#include <algorithm>
#include <cstdio>

#include "bench/copy_count.h"

namespace quorval::bench {

void Rescale(Figure& f, double packets, double packets_both) {
  if (packets > 0 && f.counted_packets > 0) {
    const double k = f.counted_packets / packets;
    if (f.copies_per_packet >= 0) f.copies_per_packet *= k;
    if (f.allocs_per_packet >= 0) f.allocs_per_packet *= k;
    f.counted_packets = packets;
  }
  if (packets_both > 0 && f.switch_packets > 0 && f.switches_per_packet >= 0) {
    f.switches_per_packet *= f.switch_packets / packets_both;
    f.switch_packets = packets_both;
  }
}

namespace {

nlohmann::json ToJson(const Figure& f) {
  return {{"mbit", f.mbit ? *f.mbit : -1.0},
          {"has", f.mbit.has_value()},
          {"cpu", f.cpu_s_per_gb},
          {"retr", f.retransmits},
          {"rtt", f.rtt_ms},
          {"rttload", f.rtt_load_ms},
          {"rttloadmax", f.rtt_load_max_ms},
          {"pingloss", f.ping_load_loss},
          {"owndrops", f.own_drops},
          {"drops", f.drops},
          {"overlaydrops", f.overlay_drops},
          {"cs", f.switches_per_packet},
          {"tundrops", f.tun_queue_drops},
          {"srvqdrops", f.server_queue_drops},
          {"srvudpdrops", f.server_udp_drops},
          {"cliqdrops", f.client_queue_drops},
          {"cliudpdrops", f.client_udp_drops},
          {"tunrxdrops", f.tun_rx_drops},
          {"backlog", f.backlog_drops},
          {"peerlink", f.peer_link_drops},
          {"peerrecv", f.peer_receive_drops},
          {"copies", f.copies_per_packet},
          {"copiedbytes", f.copied_bytes_per_byte},
          {"allocs", f.allocs_per_packet},
          {"countedpackets", f.counted_packets},
          {"note", f.note}};
}

Figure FromJson(const nlohmann::json& j) {
  Figure f;
  if (j.value("has", false)) f.mbit = j.value("mbit", 0.0);
  f.cpu_s_per_gb = j.value("cpu", -1.0);
  f.retransmits = j.value("retr", -1L);
  f.rtt_ms = j.value("rtt", -1.0);
  f.rtt_load_ms = j.value("rttload", -1.0);
  f.rtt_load_max_ms = j.value("rttloadmax", -1.0);
  f.ping_load_loss = j.value("pingloss", -1.0);
  f.switches_per_packet = j.value("cs", -1.0);
  f.tun_queue_drops = j.value("tundrops", -1L);
  f.server_queue_drops = j.value("srvqdrops", -1L);
  f.server_udp_drops = j.value("srvudpdrops", -1L);
  f.client_queue_drops = j.value("cliqdrops", -1L);
  f.client_udp_drops = j.value("cliudpdrops", -1L);
  f.tun_rx_drops = j.value("tunrxdrops", -1L);
  f.backlog_drops = j.value("backlog", -1L);
  f.peer_link_drops = j.value("peerlink", -1L);
  f.peer_receive_drops = j.value("peerrecv", -1L);
  f.own_drops = j.value("owndrops", -1L);
  f.copies_per_packet = j.value("copies", -1.0);
  f.copied_bytes_per_byte = j.value("copiedbytes", -1.0);
  f.allocs_per_packet = j.value("allocs", -1.0);
  f.counted_packets = j.value("countedpackets", -1.0);
  f.drops = j.value("drops", "");
  f.overlay_drops = j.value("overlaydrops", "");
  f.note = j.value("note", "");
  return f;
}

}  // namespace

const char* DirName(Dir d) { return d == Dir::kUp ? "up" : "down"; }

nlohmann::json ToJson(const Figures& figures) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [dir, f] : figures) j[DirName(dir)] = ToJson(f);
  return j;
}

Figures FiguresFromJson(const nlohmann::json& j) {
  Figures out;
  for (Dir d : {Dir::kUp, Dir::kDown})
    if (j.contains(DirName(d))) out[d] = FromJson(j[DirName(d)]);
  return out;
}

Figures NotMeasured(const std::string& why) {
  Figure f;
  f.note = why;
  return {{Dir::kUp, f}, {Dir::kDown, f}};
}

double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

Figure MedianOf(const std::vector<Figure>& runs) {
  std::vector<double> mbit, cpu, retr, rtt, rtt_load, rtt_max, loss, cs, copies, copied, allocs, packets;
  Figure m;
  long own = -1;
  for (const Figure& f : runs) {
    if (!f.mbit) continue;
    mbit.push_back(*f.mbit);
    if (f.cpu_s_per_gb >= 0) cpu.push_back(f.cpu_s_per_gb);
    retr.push_back(static_cast<double>(f.retransmits));
    if (f.rtt_ms >= 0) rtt.push_back(f.rtt_ms);
    if (f.rtt_load_ms >= 0) rtt_load.push_back(f.rtt_load_ms);
    if (f.rtt_load_max_ms >= 0) rtt_max.push_back(f.rtt_load_max_ms);
    if (f.ping_load_loss >= 0) loss.push_back(f.ping_load_loss);
    if (f.switches_per_packet >= 0) cs.push_back(f.switches_per_packet);
    if (f.own_drops >= 0) own = std::max(own, 0L) + f.own_drops;
    if (f.copies_per_packet >= 0) copies.push_back(f.copies_per_packet);
    if (f.copied_bytes_per_byte >= 0) copied.push_back(f.copied_bytes_per_byte);
    if (f.allocs_per_packet >= 0) allocs.push_back(f.allocs_per_packet);
    if (f.counted_packets >= 0) packets.push_back(f.counted_packets);
  }
  if (mbit.empty()) {
    m.note = runs.empty() ? "no run" : runs.back().note;
    return m;
  }
  m.mbit = Median(mbit);
  m.cpu_s_per_gb = Median(cpu);
  m.retransmits = static_cast<long>(Median(retr));
  m.rtt_ms = Median(rtt);
  m.rtt_load_ms = Median(rtt_load);
  m.rtt_load_max_ms = Median(rtt_max);
  m.ping_load_loss = Median(loss);
  m.switches_per_packet = Median(cs);
  m.own_drops = own;  // the sum over the rounds, not a median
  m.copies_per_packet = Median(copies);
  m.copied_bytes_per_byte = Median(copied);
  m.allocs_per_packet = Median(allocs);
  m.counted_packets = Median(packets);
  return m;
}

void PrintHeader() {
  std::printf("%-52s %8s %9s %9s %7s %8s %9s %8s %6s\n", "road", "Mbit/s", "CPU s/GB", "retrans", "RTT ms",
              "load ms", "cs/packet", "max ms", "loss%");
}

void PrintRow(const std::string& label, const Figure& f) {
  if (!f.mbit) {
    std::printf("%-52s  not measured: %s\n", label.c_str(), f.note.c_str());
  } else {
    std::printf("%-52s %8.1f", label.c_str(), *f.mbit);
    if (f.cpu_s_per_gb >= 0) {
      std::printf(" %9.2f", f.cpu_s_per_gb);
    } else {
      std::printf(" %9s", "-");
    }
    std::printf(" %9ld %7.2f %8.2f", f.retransmits, f.rtt_ms, f.rtt_load_ms);
    if (f.switches_per_packet >= 0) {
      std::printf(" %9.2f", f.switches_per_packet);
    } else {
      std::printf(" %9s", "-");
    }
    std::printf(" %8.1f %6.1f\n", f.rtt_load_max_ms, f.ping_load_loss);
    if (f.tun_queue_drops >= 0)
      std::printf("%-52s TUN queue drops (kernel): %ld; packets written to it and dropped: %ld\n", "",
                  f.tun_queue_drops, f.tun_rx_drops);
    if (f.server_queue_drops >= 0)
      std::printf(
          "%-52s server (kernel): interface queue drops %ld, UDP receive-buffer drops %ld; input backlog "
          "drops (machine-wide) %ld\n",
          "", f.server_queue_drops, f.server_udp_drops, f.backlog_drops);
    if (f.client_queue_drops >= 0)
      std::printf("%-52s client (kernel): interface queue drops %ld, UDP receive-buffer drops %ld\n", "",
                  f.client_queue_drops, f.client_udp_drops);
    if (f.peer_link_drops >= 0)
      std::printf("%-52s server's overlay peer: link-send %ld, node-receive %ld\n", "", f.peer_link_drops,
                  f.peer_receive_drops);
    if (!f.drops.empty()) std::printf("%-52s WireGuard device: %s\n", "", f.drops.c_str());
    if (!f.overlay_drops.empty()) std::printf("%-52s overlay: %s\n", "", f.overlay_drops.c_str());
    if (f.counted_packets >= 0) {
      std::printf("%-52s per packet in our process: ", "");
      if (f.copies_per_packet >= 0) {
        std::printf("copies >= %zu B %.2f (bytes copied per byte %.2f)", kCopyThreshold, f.copies_per_packet,
                    f.copied_bytes_per_byte);
      } else {
        std::printf("copies not measured");
      }
      if (f.allocs_per_packet >= 0) {
        std::printf(", heap allocations %.3f", f.allocs_per_packet);
      } else {
        std::printf(", heap allocations not measured");
      }
      std::printf(" (%.0f packets)\n", f.counted_packets);
    }
  }
  std::fflush(stdout);
}

std::string RowLabel(const std::string& id, const std::string& label, Dir d) {
  return d == Dir::kUp ? label : "  " + id + " download (iperf3 -R)";
}

}  // namespace quorval::bench
