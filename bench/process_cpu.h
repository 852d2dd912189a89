// SPDX-License-Identifier: GPL-3.0-or-later
// CPU seconds (user + system, all threads) a process has used so far, from /proc;
// 0 when the process is gone.
#pragma once

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace quorval::bench {

inline double ProcessCpu(int pid) {
  if (pid <= 0) return 0;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) {
      stime = std::stod(field);
      break;
    }
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace quorval::bench
