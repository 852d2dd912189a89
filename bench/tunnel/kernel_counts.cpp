// SPDX-License-Identifier: GPL-3.0-or-later
#include "bench/tunnel/kernel_counts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace quorval::bench {

double ContextSwitches(int pid) {
  if (pid <= 0) return 0;
  double total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "status");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
        total += std::atof(line.c_str() + line.find(':') + 1);
    }
  }
  return total;
}

namespace {
double Segments(double packets, double bytes, double mtu) {
  return mtu > 0 ? std::max(packets, std::ceil(bytes / mtu)) : packets;
}
}  // namespace

double TxSegments(const InterfaceCounts& before, const InterfaceCounts& after) {
  return Segments(after.tx_packets - before.tx_packets, after.tx_bytes - before.tx_bytes, after.mtu);
}
double RxSegments(const InterfaceCounts& before, const InterfaceCounts& after) {
  return Segments(after.rx_packets - before.rx_packets, after.rx_bytes - before.rx_bytes, after.mtu);
}

InterfaceCounts InterfaceCounters(testing::Lab& lab, const std::string& ifname) {
  std::string text;
  if (ifname.empty() || lab.client().Exec({"cat", "/proc/net/dev"}, &text) != 0) return {};
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    if (name != ifname) continue;
    std::istringstream fields(line.substr(colon + 1));
    double v[16] = {};
    for (double& x : v) fields >> x;
    // rx bytes, packets, errs, drop, ... (8 fields), then tx bytes, packets, errs, drop, ...
    InterfaceCounts c;
    c.packets = v[1] + v[9];
    c.tx_dropped = v[11];
    c.rx_dropped = v[3];
    c.rx_bytes = v[0];
    c.rx_packets = v[1];
    c.tx_bytes = v[8];
    c.tx_packets = v[9];
    std::string mtu;
    if (lab.client().Exec({"cat", "/sys/class/net/" + ifname + "/mtu"}, &mtu) == 0) c.mtu = std::atof(mtu.c_str());
    return c;
  }
  return {};
}

NamespaceDrops KernelDrops(testing::Netns& ns) {
  NamespaceDrops d;
  std::string text;
  if (ns.Exec({"cat", "/proc/net/dev"}, &text) == 0) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;  // the two header lines have none
      std::istringstream fields(line.substr(colon + 1));
      double v[16] = {};
      for (double& x : v) fields >> x;
      d.queue += v[11];  // tx drop
    }
  }
  if (ns.Exec({"cat", "/proc/net/snmp"}, &text) == 0) {
    std::istringstream in(text);
    std::vector<std::string> names;
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("Udp: ")) continue;
      std::istringstream fields(line.substr(5));
      std::vector<std::string> words;
      for (std::string w; fields >> w;) words.push_back(w);
      if (names.empty()) {  // the header line comes first, then the values
        names = words;
        continue;
      }
      for (size_t i = 0; i < words.size() && i < names.size(); ++i)
        if (names[i] == "RcvbufErrors") d.udp += std::atof(words[i].c_str());
      break;
    }
  }
  if (ns.Exec({"cat", "/proc/net/snmp6"}, &text) == 0) {
    std::istringstream in(text);
    for (std::string name; in >> name;) {
      double v = 0;
      in >> v;
      if (name == "Udp6RcvbufErrors") d.udp += v;
    }
  }
  return d;
}

double BacklogDrops() {
  std::ifstream in("/proc/net/softnet_stat");
  double total = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string processed, dropped;
    fields >> processed >> dropped;
    total += static_cast<double>(std::strtoull(dropped.c_str(), nullptr, 16));
  }
  return total;
}

std::pair<long, long> PeerDrops(testing::Lab& lab) {
  std::ifstream in(lab.workdir() + "/ygg-peer.log");
  long link = 0, receive = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("drops link-send "))
      std::sscanf(line.c_str(), "drops link-send %ld receive %ld", &link, &receive);
  }
  return {link, receive};
}

}  // namespace quorval::bench
