// SPDX-License-Identifier: GPL-3.0-or-later
#include "bench/cpu_pin.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

namespace quorval::bench {
namespace {

// Busy jiffies so far per CPU (all but idle and iowait), from /proc/stat's "cpuN" lines.
std::map<int, double> BusyJiffies() {
  std::map<int, double> busy;
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("cpu") || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
    std::istringstream fields(line.substr(3));
    int cpu = -1;
    fields >> cpu;
    std::vector<double> v;
    for (double x; fields >> x;) v.push_back(x);
    double total = 0;
    for (double x : v) total += x;
    const double idle = (v.size() > 3 ? v[3] : 0) + (v.size() > 4 ? v[4] : 0);
    busy[cpu] = total - idle;
  }
  return busy;
}

}  // namespace

std::string PinToCpus(int count, std::string* error) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
    *error = "cannot read this process's CPU set";
    return {};
  }
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  if (count < 1 || count > static_cast<int>(cpus.size())) {
    *error =
        "asked for " + std::to_string(count) + " CPUs, this process may use " + std::to_string(cpus.size());
    return {};
  }
  // Other work on a shared machine sits somewhere: take the CPUs it left quietest.
  const std::map<int, double> before = BusyJiffies();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::map<int, double> after = BusyJiffies();
  auto busy = [&](int c) {
    auto a = after.find(c), b = before.find(c);
    return a == after.end() || b == before.end() ? 0.0 : a->second - b->second;
  };
  std::stable_sort(cpus.begin(), cpus.end(), [&](int x, int y) { return busy(x) < busy(y); });
  cpus.resize(count);
  std::sort(cpus.begin(), cpus.end());
  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  for (int c : cpus) CPU_SET(c, &chosen);
  if (sched_setaffinity(0, sizeof chosen, &chosen) != 0) {
    *error = "sched_setaffinity failed";
    return {};
  }
  std::string list;
  for (int c : cpus) list += (list.empty() ? "" : ",") + std::to_string(c);
  return list;
}

}  // namespace quorval::bench
