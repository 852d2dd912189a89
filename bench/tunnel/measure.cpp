// SPDX-License-Identifier: GPL-3.0-or-later
#include "bench/tunnel/measure.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "bench/alloc_count.h"
#include "bench/copy_count.h"
#include "bench/process_cpu.h"
#include "bench/tunnel/kernel_counts.h"

namespace quorval::bench {
namespace {

using testing::Lab;

bool copies_work = false;
bool allocs_work = false;

double SelfCpu() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Allocations by this program and by a shared library must both reach the counter.
bool AllocCounterWorks(std::string* why) {
  void* (*volatile alloc)(size_t) = &malloc;
  const unsigned long long start = Allocations();
  void* own = alloc(64);
  const unsigned long long after_own = Allocations();
  void* dup = CRYPTO_memdup("0123456789", 10, __FILE__, __LINE__);
  const unsigned long long after_shared = Allocations();
  free(own);
  OPENSSL_free(dup);
  if (after_own - start != 1) {
    *why = "counted " + std::to_string(after_own - start) + " of the program's own 1 allocation";
    return false;
  }
  if (after_shared == after_own) {
    *why = "a shared library's allocation was not seen";
    return false;
  }
  return true;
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

// Copies and allocations in this process over a transfer (the window is open only
// for it); the per-packet figures are filled in once the packets are known.
struct ProcessCounts {
  CopyCounts copies;
  unsigned long long allocations = 0;
};
ProcessCounts ProcessCountsNow() { return {Copies(), Allocations()}; }

void FillPerPacket(Figure& f, const ProcessCounts& before, const ProcessCounts& after, double packets,
                   double bytes) {
  if (packets <= 0) return;
  f.counted_packets = packets;
  if (copies_work) {
    f.copies_per_packet = static_cast<double>(after.copies.calls - before.copies.calls) / packets;
    if (bytes > 0)
      f.copied_bytes_per_byte = static_cast<double>(after.copies.bytes - before.copies.bytes) / bytes;
  }
  if (allocs_work)
    f.allocs_per_packet = static_cast<double>(after.allocations - before.allocations) / packets;
}

}  // namespace

std::string CheckProcessCounters() {
  std::string copies_why, allocs_why;
  copies_work = CopyCounterWorks(&copies_why);
  allocs_work = AllocCounterWorks(&allocs_why);
  std::string text = "our session's process counts copies of >= " + std::to_string(kCopyThreshold) +
                     " bytes (memcpy, memmove, mempcpy) and heap allocations over each transfer, per packet "
                     "crossing its TUN in the transfer's direction (its CPU figures include the counting)";
  if (!copies_work)
    text += "\nwarning: the copy counter does not work (" + copies_why + "): copies not measured";
  if (!allocs_work)
    text += "\nwarning: the allocation counter does not work (" + allocs_why + "): allocations not measured";
  return text;
}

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
  const bool count_process = side && side->this_process;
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
  const ProcessCounts process0 = count_process ? ProcessCountsNow() : ProcessCounts{};
  if (count_process) OpenCopyWindow();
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
  if (count_process) CloseCopyWindow();
  const ProcessCounts process1 = count_process ? ProcessCountsNow() : ProcessCounts{};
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
  const double packets = TxSegments(if0, if1) + RxSegments(if0, if1);
  f.kernel_packets_both = if1.packets - if0.packets;
  f.kernel_packets = dir == Dir::kUp ? if1.tx_packets - if0.tx_packets : if1.rx_packets - if0.rx_packets;
  if (packets > 0) {
    f.switches_per_packet = switched / packets;
    f.switch_packets = packets;
    f.tun_queue_drops = static_cast<long>(if1.tx_dropped - if0.tx_dropped);
    f.tun_rx_drops = static_cast<long>(if1.rx_dropped - if0.rx_dropped);
  }
  if (count_process) {
    // Uploads leave through the TUN's transmit side (the kernel hands them to our reader),
    // downloads through its receive side (our session writes them).
    const bool up = dir == Dir::kUp;
    FillPerPacket(f, process0, process1,
                  up ? TxSegments(if0, if1) : RxSegments(if0, if1),
                  up ? if1.tx_bytes - if0.tx_bytes : if1.rx_bytes - if0.rx_bytes);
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

Figures MeasureEach(Lab& lab, int seconds, const std::optional<ClientSide>& side,
                    const std::vector<Dir>& dirs, const CounterProbe& probe) {
  Figures out;
  for (Dir d : dirs) {
    auto after = probe ? probe() : std::function<void(Figure&, Dir)>{};
    Figure f = Measure(lab, seconds, side, d);
    if (after) after(f, d);
    out[d] = f;
  }
  return out;
}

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

}  // namespace quorval::bench
