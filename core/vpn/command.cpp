// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/vpn/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "lib/base/strings.h"

namespace quorval::vpn {
namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string ExitText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = strsignal(WTERMSIG(status));
    return std::string("signal: ") + (name ? name : std::to_string(WTERMSIG(status)).c_str());
  }
  return "exit status unknown";
}

}  // namespace

Result<std::string> LookPath(const std::string& name) {
  auto not_found = [&] {
    return Fail(Error("exec: \"" + name + "\": executable file not found in $PATH", ErrorKind::kNotExist));
  };
  if (name.empty()) return not_found();
  if (name.find('/') != std::string::npos) {
    if (IsExecutableFile(name)) return name;
    return Fail(Error::FromErrno(errno ? errno : ENOENT, "exec: \"" + name + "\""));
  }
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  for (;;) {
    size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    // A root process never runs a program from a relative folder (an empty entry means ".").
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate = dir + "/" + name;
      if (IsExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return not_found();
}

Outcome RunProgram(const std::vector<std::string>& argv, Capture capture, const std::string& input,
                   size_t limit) {
  Outcome out;
  auto path = LookPath(argv.at(0));
  if (!path) {
    out.err = path.error();
    return out;
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int out_pipe[2] = {-1, -1}, in_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {out_pipe, in_pipe, err_pipe})
      for (int i = 0; i < 2; ++i)
        if (p[i] >= 0) close(std::exchange(p[i], -1));
  };
  if (pipe2(err_pipe, O_CLOEXEC) != 0 || (capture != Capture::kNone && pipe2(out_pipe, O_CLOEXEC) != 0) ||
      (!input.empty() && pipe2(in_pipe, O_CLOEXEC) != 0)) {
    out.err = Error::FromErrno(errno, "pipe");
    close_all();
    return out;
  }
  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) {
    out.err = Error::FromErrno(errno, "open /dev/null");
    close_all();
    return out;
  }
  pid_t pid = fork();
  if (pid < 0) {
    out.err = Error::FromErrno(errno, "fork");
    close(devnull);
    close_all();
    return out;
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    dup2(input.empty() ? devnull : in_pipe[0], 0);
    int sink = capture == Capture::kNone ? devnull : out_pipe[1];
    dup2(sink, 1);
    dup2(capture == Capture::kCombined ? out_pipe[1] : devnull, 2);
    execv(path->c_str(), args.data());
    int e = errno;
    (void)!write(err_pipe[1], &e, sizeof e);
    _exit(127);
  }
  close(devnull);
  close(std::exchange(err_pipe[1], -1));
  if (out_pipe[1] >= 0) close(std::exchange(out_pipe[1], -1));
  if (in_pipe[0] >= 0) close(std::exchange(in_pipe[0], -1));

  // Feed the input and read the output together, so neither side can stall the other.
  size_t fed = 0;
  if (in_pipe[1] >= 0) fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
  char buf[16384];
  while (out_pipe[0] >= 0 || in_pipe[1] >= 0) {
    pollfd fds[2];
    int n = 0, out_i = -1, in_i = -1;
    if (out_pipe[0] >= 0) {
      out_i = n;
      fds[n++] = {out_pipe[0], POLLIN, 0};
    }
    if (in_pipe[1] >= 0) {
      in_i = n;
      fds[n++] = {in_pipe[1], POLLOUT, 0};
    }
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (in_i >= 0 && fds[in_i].revents) {
      ssize_t w =
          (fds[in_i].revents & POLLOUT) ? write(in_pipe[1], input.data() + fed, input.size() - fed) : -1;
      if (w > 0) fed += static_cast<size_t>(w);
      if ((w < 0 && errno != EINTR && errno != EAGAIN) || fed == input.size())
        close(std::exchange(in_pipe[1], -1));
    }
    if (out_i >= 0 && fds[out_i].revents) {
      ssize_t r = read(out_pipe[0], buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        close(std::exchange(out_pipe[0], -1));
      } else if (out.output.size() < limit) {
        out.output.append(buf, std::min(static_cast<size_t>(r), limit - out.output.size()));
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  int exec_errno = 0;
  ssize_t got = read(err_pipe[0], &exec_errno, sizeof exec_errno);
  close_all();
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    out.err = Error::FromErrno(exec_errno, "fork/exec " + *path);
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    out.err = Error(ExitText(status));
  }
  return out;
}

Status command(const std::vector<std::string>& argv) {
  Outcome r = RunProgram(argv, Capture::kCombined);
  if (!r.err) return Ok();
  return Fail(Error::Wrap(argv.at(0) + ": " + std::string(TrimSpace(r.output)) + ": ", *r.err));
}

}  // namespace quorval::vpn
