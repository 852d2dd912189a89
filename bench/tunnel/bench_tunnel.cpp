// SPDX-License-Identifier: GPL-3.0-or-later
// TCP throughput (iperf3) from a client namespace to an "internet" namespace
// through a server namespace, road by road, with what it costs the client:
//
//   R1  wireguard-go over yggdrasil-go, both ends             (needs --ygg-go)
//   R2  as R1 with a second wireguard-go build, e.g. one with TUN offloads
//                                                             (needs --ygg-go, --wireguard-go-2)
//   R3  our session → yggdrasil-go + wireguard-go on the server (needs --ygg-go)
//   R4  our session → our overlay peer + our WireGuard device on the server
//   R5  our session → our overlay peer + wireguard-go on the server
//   V   wireguard-go both ends over the plain veth (no overlay)
//   P   plain routing (the limit)
//
// Every road is measured both ways on one set-up: the upload (iperf3 from the
// client) and the download (iperf3 -R, the internet host sends). For each
// direction: Mbit/s at the receiver, the client's CPU seconds per GB moved
// (user + system of the client-side processes: our session's process, or
// yggdrasil-go + wireguard-go), TCP retransmits (at the sender), the ping RTT through the tunnel (idle, and
// under that direction's load, with its worst and its losses), the client side's context switches per
// packet crossing its tunnel interface, and the drops on both sides counted over that transfer; for our
// session also where its WireGuard device and its overlay dropped packets.
// Rounds alternate the roads and the order of the directions; with more than one the medians are printed.
// Needs root.
//
//   bench_tunnel [SECONDS] [--seconds N] [--rounds N] [--roads R1,R3,R4,...] [--directions up,down]
//                [--ygg-go PATH] [--wireguard-go PATH] [--wireguard-go-2 PATH]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/process_cpu.h"
#include "core/engine/session.h"
#include "core/rawtun/file.h"
#include "lib/base/hex.h"
#include "tests/tools/server-ns/lab.h"
#include "tests/tools/server-ns/lab_profile.h"

namespace quorval::bench {
namespace {

using testing::Lab;

constexpr int kMtu = 1200;

struct Options {
  int seconds = 10;
  int rounds = 1;
  std::string ygg_go;
  std::string wireguard_go = "/usr/bin/wireguard-go";
  std::string wireguard_go_2;
  std::vector<std::string> roads{"R1", "R2", "R3", "R4", "R5", "V", "P"};
  bool up = true;
  bool down = true;
};

// Upload: the client sends to the internet host; download: the internet host sends (iperf3 -R).
enum class Dir { kUp, kDown };
const char* DirName(Dir d) { return d == Dir::kUp ? "up" : "down"; }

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
  std::string drops;             // our client's WireGuard drop counters, when our session ran
  std::string overlay_drops;     // and its overlay's (node and stack queues)
  std::string note;              // why not measured, or extra facts
};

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
  f.drops = j.value("drops", "");
  f.overlay_drops = j.value("overlaydrops", "");
  f.note = j.value("note", "");
  return f;
}

// Context switches (voluntary and not) of all a process's threads so far.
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

// An interface's counters in the client namespace: packets received plus sent, packets
// dropped on the way out (for a TUN device: the reader did not keep up) and on the way
// in (for a TUN device: packets written to it that the kernel did not take).
struct InterfaceCounts {
  double packets = 0;
  double tx_dropped = 0;
  double rx_dropped = 0;
};
InterfaceCounts InterfaceCounters(Lab& lab, const std::string& ifname) {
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
    return {v[1] + v[9], v[11], v[3]};  // rx packets + tx packets; tx drop; rx drop
  }
  return {};
}

// Where a namespace's kernel drops: every interface's outgoing drops (a TUN whose
// reader falls behind, a full veth) and the UDP receive-buffer overflows, v4 and v6.
struct NamespaceDrops {
  double queue = 0;
  double udp = 0;
};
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

// Packets the kernel dropped because a CPU's input backlog was full
// (/proc/net/softnet_stat, second column, hex; one line per CPU, all namespaces).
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

// Our overlay peer's drop counts from the last "drops link-send N receive M" line of
// its log (it prints one whenever they grow); zeros when it has dropped nothing.
std::pair<long, long> PeerDrops(Lab& lab) {
  std::ifstream in(lab.workdir() + "/ygg-peer.log");
  long link = 0, receive = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("drops link-send "))
      std::sscanf(line.c_str(), "drops link-send %ld receive %ld", &link, &receive);
  }
  return {link, receive};
}

// Which processes are the client side, and its tunnel interface.
struct ClientSide {
  std::vector<int> pids;
  std::string ifname;
};

double SelfCpu() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// ping's summary: "20 packets transmitted, 19 received, 5% packet loss, ..." and
// "rtt min/avg/max/mdev = 0.412/0.530/0.811/0.090 ms"; -1 where a figure is missing.
struct PingSummary {
  double avg_ms = -1;
  double max_ms = -1;
  double loss_pct = -1;
};
PingSummary ParsePing(const std::string& out) {
  PingSummary p;
  if (auto loss = out.find("% packet loss"); loss != std::string::npos) {
    auto start = out.rfind(' ', loss);
    if (start != std::string::npos) p.loss_pct = std::atof(out.c_str() + start + 1);
  }
  auto at = out.find(" = ", out.find("rtt "));
  if (at == std::string::npos) return p;
  double min = 0, avg = 0, max = 0;
  if (std::sscanf(out.c_str() + at + 3, "%lf/%lf/%lf", &min, &avg, &max) == 3) {
    p.avg_ms = avg;
    p.max_ms = max;
  }
  return p;
}

// Average RTT of a short ping burst from the client to the internet host, in ms.
double PingRtt(Lab& lab) {
  std::string out;
  lab.client().Exec({"ping", "-q", "-c", "20", "-i", "0.02", "-w", "10", testing::kInternetHost}, &out);
  return ParsePing(out).avg_ms;
}

// RTT, then iperf3 between the client namespace and the internet host in one direction,
// with the client side's CPU and context switches over the transfer (none for plain
// routing) and the drops on both sides while it ran.
Figure Measure(Lab& lab, int seconds, const std::optional<ClientSide>& side, Dir dir) {
  std::function<double()> client_cpu;
  if (side) {
    client_cpu = [&] {
      double s = 0;
      for (int pid : side->pids) s += pid == getpid() ? SelfCpu() : ProcessCpu(pid);
      return s;
    };
  }
  auto switches = [&] {
    double s = 0;
    if (side)
      for (int pid : side->pids) s += ContextSwitches(pid);
    return s;
  };
  Figure f;
  f.rtt_ms = PingRtt(lab);
  lab.internet().Spawn({"iperf3", "-s", "-1", "-B", testing::kInternetHost}, lab.workdir() + "/iperf3-s.log");
  for (int i = 0; i < 100; ++i) {  // the server needs a moment to listen
    std::string ss;
    lab.internet().Exec({"ss", "-Hltn", "sport", "=", ":5201"}, &ss);
    if (ss.find("5201") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::string out;
  const double cpu0 = client_cpu ? client_cpu() : 0;
  const double switches0 = switches();
  const InterfaceCounts if0 = side ? InterfaceCounters(lab, side->ifname) : InterfaceCounts{};
  const NamespaceDrops server0 = KernelDrops(lab.server());
  const NamespaceDrops client0 = KernelDrops(lab.client());
  const double backlog0 = BacklogDrops();
  const auto peer0 = PeerDrops(lab);
  // Latency under load: five pings a second from the second second of the transfer
  // to one before its end (a full queue on the way shows here, not in the idle RTT).
  std::string ping_out;
  std::thread loaded_ping([&] {
    if (seconds < 3) return;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    lab.client().Exec({"ping", "-q", "-i", "0.2", "-c", std::to_string((seconds - 2) * 5), "-w",
                       std::to_string(seconds), testing::kInternetHost},
                      &ping_out);
  });
  std::vector<std::string> iperf{
      "timeout", std::to_string(seconds + 30), "iperf3", "-c", testing::kInternetHost,
      "-t",      std::to_string(seconds),      "-J"};
  if (dir == Dir::kDown) iperf.push_back("-R");
  int rc = lab.client().Exec(iperf, &out);
  loaded_ping.join();
  const PingSummary loaded = ParsePing(ping_out);
  f.rtt_load_ms = loaded.avg_ms;
  f.rtt_load_max_ms = loaded.max_ms;
  f.ping_load_loss = loaded.loss_pct;
  const double cpu = client_cpu ? client_cpu() - cpu0 : -1;
  const double switched = switches() - switches0;
  const InterfaceCounts if1 = side ? InterfaceCounters(lab, side->ifname) : InterfaceCounts{};
  const NamespaceDrops server1 = KernelDrops(lab.server());
  const NamespaceDrops client1 = KernelDrops(lab.client());
  f.server_queue_drops = static_cast<long>(server1.queue - server0.queue);
  f.server_udp_drops = static_cast<long>(server1.udp - server0.udp);
  f.client_queue_drops = static_cast<long>(client1.queue - client0.queue);
  f.client_udp_drops = static_cast<long>(client1.udp - client0.udp);
  f.backlog_drops = static_cast<long>(BacklogDrops() - backlog0);
  if (std::filesystem::exists(lab.workdir() + "/ygg-peer.log")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // the peer prints every half second
    const auto peer1 = PeerDrops(lab);
    f.peer_link_drops = peer1.first - peer0.first;
    f.peer_receive_drops = peer1.second - peer0.second;
  }
  const double packets = if1.packets - if0.packets;
  if (packets > 0) {
    f.switches_per_packet = switched / packets;
    f.tun_queue_drops = static_cast<long>(if1.tx_dropped - if0.tx_dropped);
    f.tun_rx_drops = static_cast<long>(if1.rx_dropped - if0.rx_dropped);
  }
  try {
    auto j = nlohmann::json::parse(out);
    if (rc != 0 || j.contains("error")) {
      f.note = "iperf3: " + j.value("error", out.substr(0, 300));
      return f;
    }
    // Both ways the client reports what the receiver got and what the sender retransmitted.
    const auto& received = j["end"]["sum_received"];
    f.mbit = received["bits_per_second"].get<double>() / 1e6;
    f.retransmits = j["end"]["sum_sent"].value("retransmits", 0L);
    const double bytes = received.value("bytes", 0.0);
    if (client_cpu && bytes > 0) f.cpu_s_per_gb = cpu / (bytes / 1e9);
  } catch (const std::exception& e) {
    f.note = std::string("cannot read iperf3 output: ") + e.what() + ": " + out.substr(0, 300);
  }
  return f;
}

// A road's figures by direction.
using Figures = std::map<Dir, Figure>;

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

// What a road's own counters say about one transfer: called before it, returns what
// fills the figure in after it.
using CounterProbe = std::function<std::function<void(Figure&)>()>;

// Each asked-for direction in turn on the same set-up.
Figures MeasureEach(Lab& lab, int seconds, const std::optional<ClientSide>& side,
                    const std::vector<Dir>& dirs, const CounterProbe& probe = {}) {
  Figures out;
  for (Dir d : dirs) {
    auto after = probe ? probe() : std::function<void(Figure&)>{};
    Figure f = Measure(lab, seconds, side, d);
    if (after) after(f);
    out[d] = f;
  }
  return out;
}

// Both directions unmeasured, for the same reason.
Figures NotMeasured(const std::string& why) {
  Figure f;
  f.note = why;
  return {{Dir::kUp, f}, {Dir::kDown, f}};
}

// yggdrasil-go in a lab namespace: a fresh config from the binary itself, this
// node's listen address or peer, its TUN; returns its pid and fills its address.
int StartYggGo(Lab& lab, testing::Netns& ns, const std::string& binary, const std::string& name,
               const std::string& listen, const std::string& peer, std::string* address) {
  std::string conf;
  if (testing::RunCommand({binary, "-genconf", "-json"}, &conf) != 0) return -1;
  auto j = nlohmann::json::parse(conf, nullptr, false);
  if (j.is_discarded()) return -1;
  j["Listen"] = listen.empty() ? nlohmann::json::array() : nlohmann::json::array({listen});
  j["Peers"] = peer.empty() ? nlohmann::json::array() : nlohmann::json::array({peer});
  j["MulticastInterfaces"] = nlohmann::json::array();
  j["AdminListen"] = "none";
  j["IfName"] = name;
  j["IfMTU"] = 65535;
  j["NodeInfoPrivacy"] = true;
  const std::string path = lab.workdir() + "/" + name + ".json";
  {
    std::ofstream out(path);
    out << j.dump();
  }
  std::string addr;
  if (testing::RunCommand({binary, "-useconffile", path, "-address"}, &addr) != 0) return -1;
  while (!addr.empty() && (addr.back() == '\n' || addr.back() == ' ')) addr.pop_back();
  *address = addr;
  return ns.Spawn({binary, "-useconffile", path}, lab.workdir() + "/" + name + ".log");
}

// The server's listening yggdrasil-go; fills its address.
bool StartServerYggGo(Lab& lab, const std::string& binary, int* pid, std::string* address) {
  *pid = StartYggGo(lab, lab.server(), binary, "ygs0",
                    "tcp://0.0.0.0:" + std::to_string(testing::kOverlayListenPort), "", address);
  if (*pid <= 0) return false;
  for (int i = 0; i < 100; ++i) {
    std::string ss;
    lab.server().Exec({"ss", "-Hltn", "sport", "=", ":" + std::to_string(testing::kOverlayListenPort)}, &ss);
    if (ss.find(std::to_string(testing::kOverlayListenPort)) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// R1/R2: wireguard-go over yggdrasil-go on both ends.
Figures ReferenceOverYggGo(const Options& o, const std::string& wireguard_go, const std::vector<Dir>& dirs) {
  Lab lab("br");
  if (!lab.ok()) return NotMeasured(lab.error());
  lab.set_wireguard_go(wireguard_go);
  std::string server_addr, client_addr;
  int server_ygg = -1;
  if (!StartServerYggGo(lab, o.ygg_go, &server_ygg, &server_addr))
    return NotMeasured("yggdrasil-go did not start on the server");
  int client_ygg = StartYggGo(
      lab, lab.client(), o.ygg_go, "ygc0", "",
      "tcp://" + std::string(testing::kServerUnderlay) + ":" + std::to_string(testing::kOverlayListenPort),
      &client_addr);
  if (client_ygg <= 0) return NotMeasured("yggdrasil-go did not start on the client");
  bool reachable = false;
  for (int i = 0; i < 40 && !reachable; ++i)
    reachable = lab.client().Exec({"ping", "-6", "-c", "1", "-W", "1", server_addr}) == 0;
  if (!reachable) return NotMeasured("the yggdrasil-go nodes never reached each other");
  auto server = testing::NewWgKeyPair(), client = testing::NewWgKeyPair();
  auto psk = testing::NewPresharedKey();
  std::string endpoint = "[" + server_addr + "]:" + std::to_string(testing::kWireGuardPort);
  if (!lab.StartServerWireguardGo(server, client.public_key, psk, kMtu) ||
      !lab.StartClientWireguardGo(client, server.public_key, psk, endpoint, kMtu))
    return NotMeasured(lab.error());
  return MeasureEach(lab, o.seconds, ClientSide{{client_ygg, lab.client_wg_pid()}, lab.client_wg_name()},
                     dirs);
}

// V: wireguard-go on both ends straight over the veth.
Figures WireguardGoOverVeth(const Options& o, const std::vector<Dir>& dirs) {
  Lab lab("bw");
  if (!lab.ok()) return NotMeasured(lab.error());
  lab.set_wireguard_go(o.wireguard_go);
  auto server = testing::NewWgKeyPair(), client = testing::NewWgKeyPair();
  auto psk = testing::NewPresharedKey();
  std::string endpoint =
      std::string(testing::kServerUnderlay) + ":" + std::to_string(testing::kWireGuardPort);
  if (!lab.StartServerWireguardGo(server, client.public_key, psk, kMtu) ||
      !lab.StartClientWireguardGo(client, server.public_key, psk, endpoint, kMtu))
    return NotMeasured(lab.error());
  return MeasureEach(lab, o.seconds, ClientSide{{lab.client_wg_pid()}, lab.client_wg_name()}, dirs);
}

Figures PlainRouting(const Options& o, const std::vector<Dir>& dirs) {
  Lab lab("bp");
  if (!lab.ok() || !lab.RoutePlain()) return NotMeasured(lab.error());
  return MeasureEach(lab, o.seconds, std::nullopt, dirs);
}

std::string RandomSeed() {
  std::vector<uint8_t> b(32);
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  bool ok = fd >= 0 && read(fd, b.data(), b.size()) == 32;
  if (fd >= 0) close(fd);
  return ok ? HexEncode(b) : std::string();
}

enum class Server { kOurOverlayOurDevice, kOurOverlayWireguardGo, kYggGoWireguardGo };

// The device's drop counters that grew since `before`.
wireguard::DeviceStats DropsSince(const wireguard::DeviceStats& now, const wireguard::DeviceStats& before) {
  wireguard::DeviceStats d;
  d.tun_read_errors = now.tun_read_errors - before.tun_read_errors;
  d.unroutable = now.unroutable - before.unroutable;
  d.staged_overflow = now.staged_overflow - before.staged_overflow;
  d.staged_flushed = now.staged_flushed - before.staged_flushed;
  d.send_errors = now.send_errors - before.send_errors;
  d.receive_errors = now.receive_errors - before.receive_errors;
  d.handshake_queue_full = now.handshake_queue_full - before.handshake_queue_full;
  d.rejected = now.rejected - before.rejected;
  d.disallowed_source = now.disallowed_source - before.disallowed_source;
  d.tun_write_errors = now.tun_write_errors - before.tun_write_errors;
  return d;
}

// R3/R4/R5: our tunnel session in the client namespace, in this process.
Figures SessionScenario(const Options& o, Server kind, const std::vector<Dir>& dirs) {
  Lab lab(kind == Server::kOurOverlayOurDevice ? "b4" : kind == Server::kYggGoWireguardGo ? "b3" : "b5");
  if (!lab.ok()) return NotMeasured(lab.error());
  lab.set_wireguard_go(o.wireguard_go);
  auto server = testing::NewWgKeyPair(), client = testing::NewWgKeyPair();
  auto psk = testing::NewPresharedKey();
  std::string server_ygg;
  if (kind == Server::kYggGoWireguardGo) {
    int pid = -1;
    if (!StartServerYggGo(lab, o.ygg_go, &pid, &server_ygg))
      return NotMeasured("yggdrasil-go did not start on the server");
  } else if (!lab.StartOverlayPeer()) {
    return NotMeasured(lab.error());
  }
  bool up = kind == Server::kOurOverlayOurDevice
                ? lab.StartServerOurDevice(server, client.public_key, psk, kMtu)
                : lab.StartServerWireguardGo(server, client.public_key, psk, kMtu);
  if (!up) return NotMeasured(lab.error());

  testing::ThreadInNetns in(lab.client());
  if (!in.ok()) return NotMeasured("cannot enter the client namespace");
  auto tun = rawtun::OpenTun("quorval0");
  if (!tun) return NotMeasured(tun.error().text());
  if (!lab.ConfigureClientTun("quorval0", kMtu)) return NotMeasured(lab.error());

  profile::Profile p = testing::LabProfile(lab, "bench", kMtu, client, server, psk);
  if (!server_ygg.empty()) p.server_ygg = server_ygg;
  auto session = engine::Session::New(RandomSeed(), p);
  if (!session) return NotMeasured(session.error().text());
  if (auto st = (*session)->Start(std::move(*tun)); !st) return NotMeasured(st.error().text());
  if (auto st = (*session)->Probe(); !st) return NotMeasured(st.error().text());
  // Our session's own drop counters, over each transfer.
  engine::Session* s = session->get();
  CounterProbe probe = [s] {
    const wireguard::DeviceStats wg0 = s->DeviceDrops();
    const overlay::Node::Drops od0 = s->OverlayDrops();
    return std::function<void(Figure&)>([s, wg0, od0](Figure& f) {
      const wireguard::DeviceStats wg = DropsSince(s->DeviceDrops(), wg0);
      f.drops = wireguard::ToString(wg);
      const overlay::Node::Drops od = s->OverlayDrops();
      f.own_drops = static_cast<long>(wg.Total() + (od.link_send - od0.link_send) +
                                      (od.node_receive - od0.node_receive) + (od.stack_out - od0.stack_out) +
                                      (od.udp_receive - od0.udp_receive));
      f.overlay_drops = "link-send " + std::to_string(od.link_send - od0.link_send) + ", node-receive " +
                        std::to_string(od.node_receive - od0.node_receive) + ", stack-out " +
                        std::to_string(od.stack_out - od0.stack_out) + ", udp-receive " +
                        std::to_string(od.udp_receive - od0.udp_receive);
    });
  };
  Figures f = MeasureEach(lab, o.seconds, ClientSide{{getpid()}, "quorval0"}, dirs, probe);
  (*session)->Close();
  return f;
}

// Runs a scenario in a child process: the overlay's packet stack is one per process,
// the child's own CPU is the client's, and the figure survives whatever happens
// in the child after it was measured.
Figures InChild(const std::function<Figures()>& scenario) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return NotMeasured("pipe failed");
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string text = ToJson(scenario()).dump();
    (void)!write(fds[1], text.data(), text.size());
    close(fds[1]);
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded())
    return NotMeasured("the scenario's process ended with status " + std::to_string(status));
  return FiguresFromJson(j);
}

struct Road {
  std::string id;
  std::string label;
  std::function<Figures(const std::vector<Dir>&)> run;
  std::string unavailable;  // why the road cannot run with the given options
};

std::vector<Road> Roads(const Options& o) {
  const std::string no_ygg = "not available (pass --ygg-go PATH to a locally built yggdrasil)";
  return {
      {"R1", "R1 wireguard-go over yggdrasil-go, both ends",
       [o](const auto& dirs) { return ReferenceOverYggGo(o, o.wireguard_go, dirs); },
       o.ygg_go.empty() ? no_ygg : ""},
      {"R2", "R2 wireguard-go (2nd build) over yggdrasil-go, both ends",
       [o](const auto& dirs) { return ReferenceOverYggGo(o, o.wireguard_go_2, dirs); },
       o.ygg_go.empty() ? no_ygg
       : o.wireguard_go_2.empty()
           ? "not available (pass --wireguard-go-2 PATH, e.g. a build with TUN offloads)"
           : ""},
      {"R3", "R3 our session -> yggdrasil-go + wireguard-go",
       [o](const auto& dirs) {
         return InChild([&] { return SessionScenario(o, Server::kYggGoWireguardGo, dirs); });
       },
       o.ygg_go.empty() ? no_ygg : ""},
      {"R4", "R4 our session -> our overlay peer + our device",
       [o](const auto& dirs) {
         return InChild([&] { return SessionScenario(o, Server::kOurOverlayOurDevice, dirs); });
       },
       ""},
      {"R5", "R5 our session -> our overlay peer + wireguard-go",
       [o](const auto& dirs) {
         return InChild([&] { return SessionScenario(o, Server::kOurOverlayWireguardGo, dirs); });
       },
       ""},
      {"V", "V  wireguard-go both ends, plain veth",
       [o](const auto& dirs) { return WireguardGoOverVeth(o, dirs); }, ""},
      {"P", "P  plain veth routing (limit)", [o](const auto& dirs) { return PlainRouting(o, dirs); }, ""},
  };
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
  }
  std::fflush(stdout);
}

// The upload keeps the road's own label; the download is named after it.
std::string RowLabel(const std::string& id, const std::string& label, Dir d) {
  return d == Dir::kUp ? label : "  " + id + " download (iperf3 -R)";
}

void PrintHeader() {
  std::printf("%-52s %8s %9s %9s %7s %8s %9s %8s %6s\n", "road", "Mbit/s", "CPU s/GB", "retrans", "RTT ms",
              "load ms", "cs/packet", "max ms", "loss%");
}

double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

Figure MedianOf(const std::vector<Figure>& runs) {
  std::vector<double> mbit, cpu, retr, rtt, rtt_load, rtt_max, loss, cs;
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
  return m;
}

}  // namespace
}  // namespace quorval::bench

int main(int argc, char** argv) {
  using namespace quorval::bench;
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--seconds") {
      o.seconds = std::max(1, std::atoi(value().c_str()));
    } else if (a == "--rounds") {
      o.rounds = std::max(1, std::atoi(value().c_str()));
    } else if (a == "--ygg-go") {
      o.ygg_go = value();
    } else if (a == "--wireguard-go") {
      o.wireguard_go = value();
    } else if (a == "--wireguard-go-2") {
      o.wireguard_go_2 = value();
    } else if (a == "--roads") {
      o.roads.clear();
      std::stringstream in(value());
      for (std::string r; std::getline(in, r, ',');) o.roads.push_back(r);
    } else if (a == "--directions") {
      o.up = o.down = false;
      std::stringstream in(value());
      for (std::string d; std::getline(in, d, ',');) {
        o.up = o.up || d == "up";
        o.down = o.down || d == "down";
      }
      if (!o.up && !o.down) o.up = o.down = true;
    } else if (!a.empty() && std::isdigit(static_cast<unsigned char>(a[0]))) {
      o.seconds = std::max(1, std::atoi(a.c_str()));
    } else {
      std::fprintf(stderr,
                   "usage: bench_tunnel [SECONDS] [--seconds N] [--rounds N] [--roads R1,R2,R3,R4,R5,V,P]\n"
                   "                    [--directions up,down] [--ygg-go PATH] [--wireguard-go PATH]\n"
                   "                    [--wireguard-go-2 PATH]\n");
      return 2;
    }
  }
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
  std::map<std::pair<std::string, Dir>, std::vector<Figure>> runs;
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
  // Against the best reference that ran (by the direction in question).
  auto best_reference = [&](Dir d, std::string* id) {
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
  };
  std::string ref_id;
  Figure best_ref = best_reference(Dir::kUp, &ref_id);
  if (o.up && best_ref.mbit && runs.count({"R4", Dir::kUp})) {
    Figure ours = MedianOf(runs[{"R4", Dir::kUp}]);
    if (ours.mbit) {
      std::printf("R4 against %s: throughput %.2f x (goal >= 1.5)", ref_id.c_str(),
                  *ours.mbit / *best_ref.mbit);
      if (ours.cpu_s_per_gb > 0 && best_ref.cpu_s_per_gb > 0)
        std::printf(", client CPU per byte %.2f x (goal <= 0.5)", ours.cpu_s_per_gb / best_ref.cpu_s_per_gb);
      std::printf(", retransmits %ld vs %ld\n", ours.retransmits, best_ref.retransmits);
    }
  }
  // Our sessions' downloads: against their own uploads and against each reference road's download
  // (R1 runs the same wireguard-go as R3's server, R2 the second build on both ends).
  for (const char* id : {"R3", "R4", "R5"}) {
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
  std::printf("(figures depend on how busy the machine's cores are with other work)\n");
  return 0;
}
