// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/vpn/engine_process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "core/vpn/channel.h"
#include "core/vpn/engine_main.h"
#include "core/vpn/routing.h"
#include "lib/base/wipe.h"

namespace quorval::vpn {
namespace {

constexpr auto kStopGrace = std::chrono::seconds(3);
constexpr auto kDiagnosticsWait = std::chrono::seconds(5);

int PhaseRank(const std::string& phase) {
  if (phase == "started") return 1;
  if (phase == "probed") return 2;
  return 0;
}

// Only what overlay links use: TCP or UDP over IPv4 or IPv6. Anything else the
// engine asks for is refused, whatever it claims.
bool LinkSocketKind(int domain, int type, int protocol) {
  if (domain != AF_INET && domain != AF_INET6) return false;
  const int base = type & ~(SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (base == SOCK_STREAM) return protocol == 0 || protocol == IPPROTO_TCP;
  if (base == SOCK_DGRAM) return protocol == 0 || protocol == IPPROTO_UDP;
  return false;
}

int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

Result<std::unique_ptr<EngineProcess>> EngineProcess::Spawn(const EngineUser& user) {
  int pair[2];
  if (auto st = ChannelPair(pair); !st) return Fail(st.error());
  int exe = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (exe < 0 || devnull < 0) {
    Error e = Error::FromErrno(errno, "open /proc/self/exe");
    for (int fd : {exe, devnull, pair[0], pair[1]}) {
      if (fd >= 0) close(fd);
    }
    return Fail(e);
  }
  // Everything the child needs is ready before fork: after it, only system calls.
  static char arg0[] = "quorval-core";
  static char arg1[] = "--vpn-engine";
  char* argv[] = {arg0, arg1, nullptr};
  static char env0[] = "PATH=/usr/bin:/bin";
  char* envp[] = {env0, nullptr};
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    int e = fcntl(exe, F_DUPFD_CLOEXEC, 64);
    int c = fcntl(pair[1], F_DUPFD_CLOEXEC, 64);
    int n = fcntl(devnull, F_DUPFD_CLOEXEC, 64);
    if (e < 0 || c < 0 || n < 0 || dup2(n, 0) < 0 || dup2(n, 1) < 0 || dup2(c, kEngineChannelFd) < 0)
      _exit(126);
    syscall(SYS_close_range, kEngineChannelFd + 1, ~0U, CLOSE_RANGE_CLOEXEC);
    // A session of its own: a terminal's Ctrl-C or hang-up reaches the run, which stops
    // the engine in order, never the engine directly.
    setsid();
    if (DropToEngineUser(user, parent) != 0) _exit(126);
    syscall(SYS_execveat, e, "", argv, envp, AT_EMPTY_PATH);
    _exit(127);
  }
  int fork_errno = errno;
  close(exe);
  close(devnull);
  close(pair[1]);
  if (pid < 0) {
    close(pair[0]);
    return Fail(Error::FromErrno(fork_errno, "fork"));
  }
  auto p = std::unique_ptr<EngineProcess>(new EngineProcess());
  p->ch_ = pair[0];
  p->pid_ = pid;
  p->pidfd_ = PidfdOpen(pid);
  p->listener_ = std::thread([raw = p.get()] { raw->Listen(); });
  return p;
}

EngineProcess::~EngineProcess() {
  Stop();
  if (listener_.joinable()) listener_.join();
  if (ch_ >= 0) close(ch_);
  if (pidfd_ >= 0) close(pidfd_);
}

Status EngineProcess::Start(const profile::Profile& profile, const std::string& seed, int tun_fd) {
  std::string profile_text = profile::ToJSON(profile);
  json::Writer w;
  w.BeginObject().Key("op").String("start").Key("profile").Raw(profile_text);
  w.Key("seed").String(seed).EndObject();
  Wipe(profile_text);
  std::string text = w.Take();
  Status st = SendMessage(ch_, text, tun_fd);
  Wipe(text);
  if (!st) return Fail(Error::Wrap("процесс туннеля: ", st.error()));
  return Ok();
}

void EngineProcess::Listen() {
  for (;;) {
    auto m = ReceiveMessage(ch_);
    if (!m) break;
    const std::string op = m->Text("op");
    if (op == "socket") {
      ServeSocket(*m);
      continue;
    }
    std::lock_guard lock(mu_);
    if (PhaseRank(op) > 0) {
      phase_ = std::max(phase_, PhaseRank(op));
      phase_text_ = m->Text("diagnostics");
    } else if (op == "failed") {
      failure_ = m->Text("error");
    } else if (op == "diagnostics") {
      diagnostics_ = m->Text("text");
    }
    cv_.notify_all();
  }
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  Reap();
}

void EngineProcess::ServeSocket(const ChannelMessage& m) {
  const int domain = std::atoi(m.Text("domain").c_str());
  const int type = std::atoi(m.Text("type").c_str());
  const int protocol = std::atoi(m.Text("protocol").c_str());
  json::Writer w;
  w.BeginObject().Key("op").String("socket").Key("id").Raw(
      std::to_string(std::strtoull(m.Text("id").c_str(), nullptr, 10)));
  int fd = -1;
  if (!LinkSocketKind(domain, type, protocol)) {
    w.Key("error").String("socket: refused");
  } else if (auto made = MarkedSocket(domain, type & ~(SOCK_NONBLOCK | SOCK_CLOEXEC), protocol); !made) {
    w.Key("error").String(made.error().text());
  } else {
    fd = *made;
  }
  w.EndObject();
  (void)SendMessage(ch_, w.str(), fd);
  if (fd >= 0) close(fd);
}

// Waits for the process to end (it is ending: its channel closed), killing it if it lingers.
void EngineProcess::Reap() {
  int status = 0;
  for (int i = 0;; ++i) {
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno != EINTR)) break;
    if (i == 100) {
      Kill();
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::lock_guard lock(mu_);
  wait_status_ = status;
  reaped_ = true;
  cv_.notify_all();
}

void EngineProcess::Kill() {
  // Through the pidfd: the id cannot name another process once ours is reaped.
  if (pidfd_ >= 0) syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
}

std::string EngineProcess::DeathText() const {
  std::string how;
  if (WIFSIGNALED(wait_status_)) {
    how = "сигнал " + std::to_string(WTERMSIG(wait_status_));
  } else if (WIFEXITED(wait_status_)) {
    how = "код " + std::to_string(WEXITSTATUS(wait_status_));
  } else {
    how = "неизвестная причина";
  }
  return "соединение прервано: процесс туннеля неожиданно завершился (" + how + "); сеть восстановлена";
}

Result<std::string> EngineProcess::WaitPhase(const Context& ctx, const std::string& phase) {
  const int want = PhaseRank(phase);
  auto wake = ctx.AfterFunc([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return phase_ >= want || failure_ || reaped_ || ctx.Done(); });
  Result<std::string> out = Fail("");
  if (failure_) {
    out = Fail(*failure_);
  } else if (phase_ >= want) {
    out = phase_text_;
  } else if (reaped_) {
    out = Fail(DeathText());
  } else {
    out = Fail(*ctx.Err());
  }
  lock.unlock();
  wake.Stop();
  return out;
}

Result<std::string> EngineProcess::Diagnostics(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    diagnostics_.reset();
  }
  if (auto st = SendMessage(ch_, "{\"op\":\"diagnostics\"}"); !st) {
    // The engine is gone: its death is the error, once it is reaped.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kStopGrace, [&] { return reaped_; });
    if (reaped_) return Fail(DeathText());
    return Fail(st.error());
  }
  auto wake = ctx.AfterFunc([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, kDiagnosticsWait, [&] { return diagnostics_ || reaped_ || ctx.Done(); });
  Result<std::string> out = Fail("процесс туннеля не отвечает");
  if (diagnostics_) {
    out = *diagnostics_;
  } else if (reaped_) {
    out = Fail(DeathText());
  } else if (ctx.Done()) {
    out = Fail(*ctx.Err());
  }
  lock.unlock();
  wake.Stop();
  return out;
}

std::optional<std::string> EngineProcess::WaitEnd(const Context& ctx, Context::Clock::duration timeout) {
  auto wake = ctx.AfterFunc([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return reaped_ || ctx.Done(); });
  std::optional<std::string> out;
  if (reaped_ && !stopping_) out = DeathText();
  lock.unlock();
  wake.Stop();
  return out;
}

void EngineProcess::RequestStop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  // Shutting our end down ends the engine's channel even when it reads nothing more.
  (void)SendMessage(ch_, "{\"op\":\"stop\"}");
  shutdown(ch_, SHUT_WR);
}

void EngineProcess::Stop() {
  RequestStop();
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, kStopGrace, [&] { return reaped_; })) {
    Kill();
    cv_.wait(lock, [&] { return reaped_; });
  }
}

}  // namespace quorval::vpn
