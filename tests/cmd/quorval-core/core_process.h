// SPDX-License-Identifier: GPL-3.0-or-later
// Runs the built quorval-core (or a function in a forked copy of the test) as
// a child process over pipes, with its standard error collected in a file.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace quorval::testing {

class CoreProcess {
 public:
  // private_mounts: run the child in a mount namespace of its own (root only);
  // the child exits with status 126 at once when that is not possible.
  // sandbox_dir (root only): also a network namespace of its own, an overlay over
  // /etc (its changes kept under sandbox_dir) and a tmpfs on /run, so that a
  // privileged run changes nothing of the machine.
  // bin_path: the program to run, the built one by default.
  CoreProcess(const std::vector<std::string>& args, const std::string& config_home, const std::string& stderr_path,
              bool private_mounts = false, const std::string& sandbox_dir = {},
              const std::string& bin_path = QUORVAL_CORE_BIN)
      : stderr_path_(stderr_path) {
    std::string overlay_options;
    if (!sandbox_dir.empty()) {
      mkdir(sandbox_dir.c_str(), 0700);
      mkdir((sandbox_dir + "/upper").c_str(), 0700);
      mkdir((sandbox_dir + "/work").c_str(), 0700);
      overlay_options = "lowerdir=/etc,upperdir=" + sandbox_dir + "/upper,workdir=" + sandbox_dir + "/work";
    }
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      if (std::strncmp(*e, "XDG_CONFIG_HOME=", 16) != 0) env.emplace_back(*e);
    }
    env.push_back("XDG_CONFIG_HOME=" + config_home);
    std::vector<char*> envp, argv;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bin = bin_path;
    argv.push_back(bin.data());
    std::vector<std::string> args_copy = args;
    for (auto& a : args_copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      int err = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(err, 2);
      if (private_mounts &&
          (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0))
        _exit(126);
      if (!overlay_options.empty() &&
          (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
           mount("overlay", "/etc", "overlay", 0, overlay_options.c_str()) != 0 ||
           mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0))
        _exit(126);
      execve(bin.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }

  // Runs body in a forked copy of this process instead of the program, with
  // the same pipes; its result is the exit status.
  CoreProcess(const std::function<int()>& body, const std::string& stderr_path) : stderr_path_(stderr_path) {
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      int err = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(err, 2);
      close(in[1]);
      close(out[0]);
      _exit(body());
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }

  ~CoreProcess() {
    if (writer_.joinable()) writer_.join();
    CloseStdin();
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      Wait();
    }
    if (stdout_ >= 0) close(stdout_);
  }

  // Writes everything (a child that went away ends the write quietly).
  void Write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = write(stdin_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Writes from another thread, for inputs larger than a pipe holds.
  void WriteInBackground(std::string data) {
    writer_ = std::thread([this, data = std::move(data)] { Write(data); });
  }
  void CloseStdin() {
    if (writer_.joinable()) writer_.join();
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }

  // The next output line without its "\n"; nullopt at the end or after the timeout.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      size_t lf = buffered_.find('\n');
      if (lf != std::string::npos) {
        std::string line = buffered_.substr(0, lf);
        buffered_.erase(0, lf + 1);
        return line;
      }
      if (eof_) return std::nullopt;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{stdout_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      ssize_t n = read(stdout_, buf, sizeof buf);
      if (n <= 0) {
        eof_ = true;
        continue;
      }
      buffered_.append(buf, static_cast<size_t>(n));
      all_.append(buf, static_cast<size_t>(n));
    }
  }

  // Sends one line and returns the one answer line.
  std::string Ask(std::string_view line) {
    Write(std::string(line) + "\n");
    return ReadLine().value_or("<no answer>");
  }

  // Everything still to come on standard output, up to its end.
  std::string ReadRest() {
    std::string rest;
    while (auto line = ReadLine()) rest += *line + "\n";
    rest += buffered_;
    buffered_.clear();
    return rest;
  }

  // Exit status, or 128 + signal number.
  int Wait() {
    if (status_) return *status_;
    int st = 0;
    waitpid(pid_, &st, 0);
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return *status_;
  }

  std::string Stderr() const {
    std::ifstream in(stderr_path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Every byte read from standard output so far.
  const std::string& AllOutput() const { return all_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string stderr_path_;
  std::string buffered_, all_;
  bool eof_ = false;
  std::optional<int> status_;
  std::thread writer_;
};

}  // namespace quorval::testing
