// SPDX-License-Identifier: GPL-3.0-or-later
// Measures quorval-core as the GUI meets it: process start to the answer of
// the first "list" (median of many runs, store of 100 profiles), and "list" /
// "vpn" round trips per second. Reference in the same run: starting /bin/cat
// and getting one line echoed back (the floor for any child process).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/store/store.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Child {
  pid_t pid = -1;
  int in = -1, out = -1;
  std::string pending;

  bool Start(const std::string& bin, const char* arg = nullptr) {
    int a[2], b[2];
    if (pipe2(a, O_CLOEXEC) != 0 || pipe2(b, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, a[0], 0);
    posix_spawn_file_actions_adddup2(&fa, b[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>(bin.c_str()), const_cast<char*>(arg), nullptr};
    int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(a[0]);
    close(b[1]);
    in = a[1];
    out = b[0];
    return rc == 0;
  }

  bool Send(const std::string& line) { return write(in, line.data(), line.size()) == ssize_t(line.size()); }

  bool ReadLine(std::string& line) {
    for (;;) {
      size_t lf = pending.find('\n');
      if (lf != std::string::npos) {
        line = pending.substr(0, lf);
        pending.erase(0, lf + 1);
        return true;
      }
      char buf[65536];
      ssize_t n = read(out, buf, sizeof buf);
      if (n <= 0) return false;
      pending.append(buf, size_t(n));
    }
  }

  int Finish() {
    if (in >= 0) close(in);
    if (out >= 0) close(out);
    int st = 0;
    waitpid(pid, &st, 0);
    return st;
  }
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * v.size()))];
}

// Start to first answer, in milliseconds.
std::vector<double> StartTimes(const std::string& bin, const std::string& first_line, int runs,
                               const char* arg = nullptr) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    Child c;
    auto t0 = Clock::now();
    if (!c.Start(bin, arg) || !c.Send(first_line)) return {};
    std::string answer;
    if (!c.ReadLine(answer)) return {};
    auto t1 = Clock::now();
    c.Finish();
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  return ms;
}

double RoundTripsPerSecond(const std::string& bin, int n, const std::function<std::string(int)>& request) {
  Child c;
  if (!c.Start(bin)) return 0;
  std::string answer;
  c.Send(request(0));
  c.ReadLine(answer);  // warm up
  auto t0 = Clock::now();
  for (int i = 1; i <= n; ++i) {
    if (!c.Send(request(i)) || !c.ReadLine(answer)) return 0;
  }
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  c.Finish();
  return n / s;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::string bin = argc > 1 ? argv[1] : QUORVAL_CORE_BIN;
  char tmpl[] = "/tmp/quorval-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  setenv("XDG_CONFIG_HOME", dir.c_str(), 1);

  quorval::store::Store s = quorval::store::Fresh();
  for (int i = 0; i < 100; ++i) {
    quorval::profile::Profile p;
    p.version = 1;
    char id[33];
    std::snprintf(id, sizeof id, "%032x", i + 1);
    p.id = id;
    p.name = "Сервер номер " + std::to_string(i + 1);
    p.server_ygg = "200:1234::" + std::to_string(i + 1);
    p.port = 51840;
    p.address = "10.89.0.2/32";
    p.server_address = "10.89.0.1";
    p.private_key = quorval::profile::RandomKey();
    p.server_public_key = quorval::profile::RandomKey();
    p.preshared_key = quorval::profile::RandomKey();
    p.dns = "1.1.1.1";
    p.mtu = 1200;
    p.peers = std::vector<std::string>{"tls://peer.example.org:443", "tcp://[200::5]:9001"};
    if (!s.Add(p)) return 2;
  }
  if (auto st = quorval::store::Save(s); !st) {
    std::fprintf(stderr, "cannot prepare the store: %s\n", st.error().text().c_str());
    return 2;
  }

  const int runs = 101;
  auto reference = StartTimes("/bin/cat", "{\"id\":1,\"op\":\"list\"}\n", runs);
  auto loading = StartTimes(bin, "", runs, "--no-such-argument");
  auto core = StartTimes(bin, "{\"id\":1,\"op\":\"list\"}\n", runs);
  if (core.empty() || reference.empty() || loading.empty()) {
    std::fprintf(stderr, "could not run %s\n", bin.c_str());
    return 1;
  }
  std::printf("start to first \"list\" answer, 100 profiles, %d runs:\n", runs);
  std::printf("  quorval-core   median %.2f ms   p90 %.2f ms   min %.2f ms   (goal: under 15 ms)\n",
              Median(core), Percentile(core, 0.9), *std::min_element(core.begin(), core.end()));
  std::printf("  core, bad args median %.2f ms   p90 %.2f ms   (start and exit: loading only)\n",
              Median(loading), Percentile(loading, 0.9));
  std::printf("  /bin/cat echo  median %.2f ms   p90 %.2f ms   (reference: bare process start)\n",
              Median(reference), Percentile(reference, 0.9));

  double list = RoundTripsPerSecond(bin, 2000, [](int i) {
    return "{\"id\":" + std::to_string(i) + ",\"op\":\"list\"}\n";
  });
  double vpn = RoundTripsPerSecond(bin, 300, [](int i) {
    return "{\"id\":" + std::to_string(i) + ",\"op\":\"vpn\",\"index\":" + std::to_string(i % 100) + "}\n";
  });
  std::printf("round trips with 100 profiles:\n");
  std::printf("  list  %.0f per second\n", list);
  std::printf("  vpn   %.0f per second (each one saves the store with fsync)\n", vpn);

  std::filesystem::remove_all(dir);
  return 0;
}
