// SPDX-License-Identifier: GPL-3.0-or-later
#include "cmd/quorval-core/vpn_mode.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "cmd/quorval-core/connection_run.h"
#include "cmd/quorval-core/output.h"
#include "lib/base/context.h"
#include "lib/base/wipe.h"

namespace quorval::core {
namespace {

// Reads up to and including the first "\n". The whole line is consumed, but
// only max + 1 bytes of it are kept: enough to tell that it is too long.
Result<std::string> ReadFirstLine(size_t max) {
  std::string kept;
  char buf[4096];
  for (;;) {
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{STDIN_FILENO, POLLIN, 0};
      poll(&p, 1, -1);
      continue;
    }
    if (n < 0) return Fail(Error::FromErrno(errno, "read"));
    if (n == 0) {
      Wipe(kept);
      return Fail(Error::EndOfFile());
    }
    const char* lf = static_cast<const char*>(std::memchr(buf, '\n', static_cast<size_t>(n)));
    size_t take = lf ? static_cast<size_t>(lf - buf) + 1 : static_cast<size_t>(n);
    if (kept.size() <= max) kept.append(buf, std::min(take, max + 1 - kept.size()));
    // Bytes after the line are dropped here, as the drain would drop them.
    Wipe(buf, sizeof buf);
    if (lf) return kept;
  }
}

// The stop signals reach this descriptor; a handler (not a blocked mask) is
// used so that programs the run starts get default signal handling back at exec.
int g_signal_fd = -1;

void OnStopSignal(int) {
  int saved = errno;
  uint64_t one = 1;
  (void)!write(g_signal_fd, &one, sizeof one);
  errno = saved;
}

// Watches the stop signals and standard input until Stop(); either ends the stop context.
class StopWatch {
 public:
  explicit StopWatch(Context stop) : stop_(std::move(stop)) {}

  Status Start() {
    g_signal_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (g_signal_fd < 0) return Fail(Error::FromErrno(errno, "eventfd"));
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return Fail(Error::FromErrno(errno, "eventfd"));
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
      if (sigaction(sig, &sa, nullptr) != 0) return Fail(Error::FromErrno(errno, "sigaction"));
    }
    signals_ = std::thread([this] { WatchSignals(); });
    drain_ = std::thread([this] { Drain(); });
    return Ok();
  }

  // Stops watching. The three signals stay caught (and now ignored) until the
  // process ends, so a late one cannot cut the exit short.
  void Stop() {
    if (wake_ < 0) return;
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &ign, nullptr);
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    if (signals_.joinable()) signals_.join();
    if (drain_.joinable()) drain_.join();
    close(wake_);
    wake_ = -1;
    // g_signal_fd stays open: a handler that was already running may still write to it.
  }

  ~StopWatch() { Stop(); }

 private:
  // True when fd is readable, false when woken for the end.
  bool WaitReadable(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
      int rc = poll(fds, 2, -1);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return false;
      if (fds[1].revents) return false;
      return true;
    }
  }

  void WatchSignals() {
    while (WaitReadable(g_signal_fd)) {
      uint64_t count;
      if (read(g_signal_fd, &count, sizeof count) == static_cast<ssize_t>(sizeof count)) stop_.Cancel();
    }
  }

  // Reads and discards everything after the first line; its end stops the run.
  void Drain() {
    char buf[16384];
    while (WaitReadable(STDIN_FILENO)) {
      ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        stop_.Cancel();
        return;
      }
    }
  }

  Context stop_;
  int wake_ = -1;
  std::thread signals_;
  std::thread drain_;
};

}  // namespace

Result<VpnInput> DecodeVpnInput(std::string_view line) {
  auto value = json::Parse(line);
  if (!value) return std::unexpected(value.error());
  VpnInput in;
  using json::KeyEquals;
  auto st = json::ForEachMember(*value, "input", [&](const std::string& key, const json::Value& val) -> Status {
    if (KeyEquals(key, "profile")) return profile::FromJSON(val, in.profile);
    if (KeyEquals(key, "seed")) return json::ReadString(val, "input.seed", in.seed);
    return Ok();
  });
  json::WipeValue(*value);
  if (!st) return std::unexpected(st.error());
  return in;
}

Status RootVPN(const RunFunc& run) {
  auto line = ReadFirstLine(kMaxVpnInput);
  if (!line) return std::unexpected(line.error());
  if (line->size() > kMaxVpnInput) {
    Wipe(*line);
    return Fail("профиль слишком большой");
  }
  auto input = DecodeVpnInput(*line);
  Wipe(*line);
  if (!input) return std::unexpected(input.error());

  Context stop = Context::WithCancel(Context::Background());
  StopWatch watch(stop);
  if (auto st = watch.Start(); !st) return st;

  auto report = [](const std::string& text, bool connected, const std::string& diagnostics) {
    json::Writer w;
    w.BeginObject().Key("connected").Bool(connected).Key("diagnostics").String(diagnostics);
    w.Key("text").String(text).Key("type").String("vpn").EndObject();
    Send(w.str());
  };
  Status result = run(stop, input->seed, report, input->profile);
  Wipe(input->seed);
  Wipe(input->profile.private_key);
  Wipe(input->profile.preshared_key);
  watch.Stop();
  if (stop.Done()) return Ok();
  return result;
}

}  // namespace quorval::core
