#include "cmd/quorval-core/vpn_mode.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "cmd/quorval-core/connection_run.h"
#include "cmd/quorval-core/output.h"
#include "core/base/context.h"
#include "core/base/wipe.h"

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
    if (n < 0) return Fail(Error::FromErrno(errno, "read"));
    if (n == 0) {
      Wipe(kept);
      return Fail(Error::EndOfFile());
    }
    const char* lf = static_cast<const char*>(std::memchr(buf, '\n', static_cast<size_t>(n)));
    size_t take = lf ? static_cast<size_t>(lf - buf) + 1 : static_cast<size_t>(n);
    if (kept.size() <= max) kept.append(buf, std::min(take, max + 1 - kept.size()));
    // Bytes after the line are left to the drain, which discards them.
    Wipe(buf, sizeof buf);
    if (lf) return kept;
  }
}

// Watches the stop signals and standard input until Stop(); either ends the stop context.
class StopWatch {
 public:
  explicit StopWatch(Context stop) : stop_(std::move(stop)) {}

  Status Start() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    // Blocked before any thread starts, so every later thread inherits it and
    // the signals reach only the signal descriptor. They stay caught until the
    // process ends, so a teardown is never cut short.
    if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0)
      return Fail(Error::FromErrno(rc, "sigprocmask"));
    sigfd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (sigfd_ < 0) return Fail(Error::FromErrno(errno, "signalfd"));
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return Fail(Error::FromErrno(errno, "eventfd"));
    signals_ = std::thread([this] { WatchSignals(); });
    drain_ = std::thread([this] { Drain(); });
    return Ok();
  }

  void Stop() {
    if (wake_ >= 0) {
      uint64_t one = 1;
      (void)!write(wake_, &one, sizeof one);
    }
    if (signals_.joinable()) signals_.join();
    if (drain_.joinable()) drain_.join();
    if (sigfd_ >= 0) close(sigfd_);
    if (wake_ >= 0) close(wake_);
    sigfd_ = wake_ = -1;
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
    while (WaitReadable(sigfd_)) {
      signalfd_siginfo info;
      while (read(sigfd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) stop_.Cancel();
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
  int sigfd_ = -1;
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

Status RootVPN() {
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
  Status result = RunConnection(stop, input->seed, report, input->profile);
  Wipe(input->seed);
  Wipe(input->profile.private_key);
  Wipe(input->profile.preshared_key);
  watch.Stop();
  if (stop.Done()) return Ok();
  return result;
}

}  // namespace quorval::core
