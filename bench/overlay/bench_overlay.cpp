// SPDX-License-Identifier: GPL-3.0-or-later
// UDP datagrams per second (1280-byte payloads) through the overlay packet stack
// and its pipe, in both directions, against the same traffic over the kernel TUN
// alone. A kernel TUN holding 200::1/7 in a network namespace is the pipe; the
// stack is 200::2. Every tunnel packet crosses this stack once, so the goal is at
// least 0.7 of the kernel's rate. Needs root (namespaces, TUN).
//
//   out: stack socket → lwIP → pipe (TUN write) → kernel socket
//        reference: prebuilt IPv6/UDP packets written to the same pipe → kernel socket
//   in:  kernel socket → TUN → pipe read → lwIP → stack socket
//        reference: kernel socket → TUN, packets read from the same pipe
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

#include "bench/alloc_count.h"
#include <vector>

#include "core/overlay/stack.h"
#include "tests/core/overlay/pipes.h"
#include "tests/netns/netns.h"

namespace quorval::overlay::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kPayload = 1280;
constexpr auto kRun = 2s;
const IPv6Addr kKernelIP = testing::Addr6("200::1");
const IPv6Addr kStackIP = testing::Addr6("200::2");

sockaddr_in6 sockAddr(const IPv6Addr& ip, uint16_t port) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  std::memcpy(&a.sin6_addr, ip.data(), 16);
  return a;
}

// A kernel UDP socket on 200::1 with a large receive buffer and a short receive
// timeout, so the measuring threads notice the end of a run.
int kernelSocket(uint16_t* port) {
  int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval limit{0, 100000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  int big = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
  auto a = sockAddr(kKernelIP, 0);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin6_port);
  return fd;
}

double processCPU() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Datagrams received per second, and the whole process's CPU time per datagram
// received (kernel sockets included), which a busy machine disturbs less.
struct Figure {
  double rate = 0;
  double cpu_us = 0;
  double allocs = 0;  // heap allocations per datagram, the whole process
};

// Runs `send` in a loop on one thread and `receive` (true: one datagram arrived)
// on another for kRun. `unblock` wakes a receiver that may still be waiting when
// the run ends.
Figure measure(const std::function<void()>& send, const std::function<bool()>& receive,
               const std::function<void()>& unblock = [] {}) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> got{0};
  std::thread receiver([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      if (receive()) got.fetch_add(1, std::memory_order_relaxed);
    }
  });
  std::thread sender([&] {
    while (!stop.load(std::memory_order_relaxed)) send();
  });
  std::this_thread::sleep_for(300ms);  // warm-up
  uint64_t start_count = got.load();
  auto start = Clock::now();
  double cpu_start = processCPU();
  const unsigned long long allocs_start = quorval::bench::Allocations();
  std::this_thread::sleep_for(kRun);
  uint64_t end_count = got.load();
  const unsigned long long allocs = quorval::bench::Allocations() - allocs_start;
  double cpu = processCPU() - cpu_start;
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  sender.join();
  unblock();
  receiver.join();
  double n = static_cast<double>(end_count - start_count);
  return {n / secs, n > 0 ? cpu * 1e6 / n : 0, n > 0 ? static_cast<double>(allocs) / n : 0};
}

bool readKernel(int fd, std::vector<uint8_t>& buf) {
  return recv(fd, buf.data(), buf.size(), 0) == static_cast<ssize_t>(kPayload);
}

struct Result2 {
  Figure out, in;
};

Result2 kernelAlone(testing::TunPipe& tun) {
  Result2 r;
  uint16_t kport = 0;
  int k = kernelSocket(&kport);
  std::vector<uint8_t> payload(kPayload, 0x5a), rbuf(65536), tbuf(65536);
  auto packet = testing::BuildUDP6(kStackIP, 40000, kKernelIP, kport, payload);
  r.out = measure([&] { (void)tun.Write(packet); }, [&] { return readKernel(k, rbuf); });
  auto to = sockAddr(kStackIP, 40000);
  auto send = [&] { sendto(k, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to); };
  // One more datagram ends the reader's last blocking read.
  r.in = measure(send, [&] { return tun.Read(tbuf).value_or(0) == kPayload + 48; }, send);
  close(k);
  return r;
}

Result2 throughStack(Stack& stack) {
  Result2 r;
  uint16_t kport = 0;
  int k = kernelSocket(&kport);
  auto sock = stack.ListenUDP(40000);
  if (!sock) {
    std::fprintf(stderr, "ListenUDP: %s\n", sock.error().text().c_str());
    close(k);
    return r;
  }
  std::vector<uint8_t> payload(kPayload, 0x5a), rbuf(65536);
  PacketSocket::Addr kernel_addr{kKernelIP, false, kport};
  r.out = measure([&] { (void)(*sock)->WriteTo(payload, kernel_addr); }, [&] { return readKernel(k, rbuf); });

  auto to = sockAddr(kStackIP, 40000);
  r.in = measure(
      [&] { sendto(k, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to); },
      [&] {
        PacketSocket::Addr from;
        return (*sock)->ReadFrom(rbuf, from).value_or(0) == kPayload;
      },
      [&] { (void)(*sock)->Close(); });
  close(k);
  return r;
}

// The namespace is deleted with every process inside it killed, so the thread
// that entered it goes home first.
struct Home {
  int fd = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  ~Home() {
    if (fd >= 0) {
      setns(fd, CLONE_NEWNET);
      close(fd);
    }
  }
};

int run() {
  std::string why = quorval::testing::NetnsUnavailableReason();
  if (!why.empty() || access("/dev/net/tun", R_OK | W_OK) != 0) {
    std::printf("bench_overlay: skipped: %s\n", why.empty() ? "no /dev/net/tun" : why.c_str());
    return 0;
  }
  quorval::testing::Netns ns("ovlbench");
  Home home;
  if (!ns.ok() || !ns.EnterThisThread()) {
    std::printf("bench_overlay: skipped: cannot enter a namespace\n");
    return 0;
  }
  // Rounds alternate the reference and the stack so that a busy machine weighs on
  // both alike; the median of the rounds is reported. The TUN goes away with its
  // descriptor, which the stack closes, so each round opens it anew.
  constexpr int kRounds = 3;
  std::vector<Result2> refs, ours;
  std::string diag;
  for (int round = 0; round < kRounds; ++round) {
    auto tun = testing::TunPipe::Open("qvbench0");
    if (!tun) {
      std::printf("bench_overlay: skipped: %s\n", tun.error().text().c_str());
      return 0;
    }
    ns.Exec({"ip", "-6", "addr", "add", "200::1/7", "dev", "qvbench0", "nodad"});
    ns.Exec({"ip", "link", "set", "qvbench0", "txqueuelen", "1000", "up"});
    refs.push_back(kernelAlone(**tun));
    auto stack = Stack::New(*tun, kStackIP);
    if (!stack) {
      std::printf("bench_overlay: stack: %s\n", stack.error().text().c_str());
      return 1;
    }
    ours.push_back(throughStack(**stack));
    diag = (*stack)->Diagnostics();
    (*stack)->Close();
  }
  auto median = [](const std::vector<Result2>& v, auto pick) {
    std::vector<double> x;
    for (const auto& r : v) x.push_back(pick(r));
    std::sort(x.begin(), x.end());
    return x[x.size() / 2];
  };
  std::printf("bench_overlay: UDP %zu-byte datagrams, median of %d rounds of %.0f s\n", kPayload, kRounds,
              std::chrono::duration<double>(kRun).count());
  auto line = [&](const char* name, auto pick) {
    double o = median(ours, [&](const Result2& x) { return pick(x).rate; });
    double r = median(refs, [&](const Result2& x) { return pick(x).rate; });
    double oc = median(ours, [&](const Result2& x) { return pick(x).cpu_us; });
    double rc = median(refs, [&](const Result2& x) { return pick(x).cpu_us; });
    double oa = median(ours, [&](const Result2& x) { return pick(x).allocs; });
    std::printf("  %s %9.0f/s vs kernel TUN alone %9.0f/s: ratio %.2f (goal >= 0.70); "
                "CPU %.1f vs %.1f us/datagram; %.4f heap allocations per datagram\n",
                name, o, r, r > 0 ? o / r : 0.0, oc, rc, oa);
  };
  line("out (stack -> pipe -> kernel):", [](const Result2& r) { return r.out; });
  line("in  (kernel -> pipe -> stack):", [](const Result2& r) { return r.in; });
  std::printf("  stack diagnostics of the last round: %s\n", diag.c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace
}  // namespace quorval::overlay::bench

int main() { return quorval::overlay::bench::run(); }
