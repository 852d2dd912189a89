// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/netns/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace quorval::testing {
namespace {

std::atomic<int> counter{0};

int RunAndCapture(const std::vector<std::string>& argv, std::string* output) {
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    dup2(pipefd[1], 1);
    dup2(pipefd[1], 2);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(pipefd[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, n);
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (output) *output = out;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

std::string NetnsUnavailableReason() {
  if (geteuid() != 0) return "needs root to create network namespaces";
  if (RunAndCapture({"ip", "-V"}, nullptr) != 0) return "iproute2 (ip) is not installed";
  std::string name = "qv-probe-" + std::to_string(getpid());
  std::string out;
  if (RunAndCapture({"ip", "netns", "add", name}, &out) != 0) return "cannot create a network namespace: " + out;
  RunAndCapture({"ip", "netns", "del", name}, nullptr);
  return {};
}

int RunCommand(const std::vector<std::string>& argv, std::string* output) { return RunAndCapture(argv, output); }

int RunShell(const std::string& script, std::string* output) {
  return RunAndCapture({"sh", "-c", script}, output);
}

Netns::Netns(const std::string& tag) {
  name_ = "qv-" + tag + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  ok_ = RunCommand({"ip", "netns", "add", name_}) == 0 && Exec({"ip", "link", "set", "lo", "up"}) == 0;
}

Netns::~Netns() {
  for (int pid : children_) {
    kill(pid, SIGTERM);
  }
  for (int pid : children_) {
    for (int i = 0; i < 50; ++i) {
      if (waitpid(pid, nullptr, WNOHANG) != 0) break;
      usleep(20000);
      if (i == 49) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  }
  // Anything else still running inside goes too, then the namespace.
  RunShell("for p in $(ip netns pids " + name_ + " 2>/dev/null); do kill -9 $p; done");
  RunCommand({"ip", "netns", "del", name_});
}

int Netns::Exec(const std::vector<std::string>& argv, std::string* output) const {
  std::vector<std::string> full{"ip", "netns", "exec", name_};
  full.insert(full.end(), argv.begin(), argv.end());
  return RunCommand(full, output);
}

int Netns::Spawn(const std::vector<std::string>& argv, const std::string& log_path) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (log >= 0) {
      dup2(log, 1);
      dup2(log, 2);
    }
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    std::vector<std::string> full{"ip", "netns", "exec", name_};
    full.insert(full.end(), argv.begin(), argv.end());
    std::vector<char*> args;
    for (const auto& a : full) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  children_.push_back(pid);
  return pid;
}

bool Netns::Stop(int pid, int grace_ms) {
  auto it = std::find(children_.begin(), children_.end(), pid);
  if (pid <= 0 || it == children_.end()) return false;
  children_.erase(it);
  kill(pid, SIGTERM);
  for (int waited = 0; waited < grace_ms; waited += 20) {
    if (waitpid(pid, nullptr, WNOHANG) != 0) return true;
    usleep(20000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return true;
}

bool Netns::EnterThisThread() const {
  std::string path = "/run/netns/" + name_;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
  return ok;
}

bool Netns::Link(Netns& a, const std::string& a_if, const std::string& a_cidr, Netns& b,
                 const std::string& b_if, const std::string& b_cidr) {
  std::string tmp_a = "qva" + std::to_string(getpid() % 100000) + std::to_string(counter++);
  std::string tmp_b = "qvb" + std::to_string(getpid() % 100000) + std::to_string(counter++);
  if (RunCommand({"ip", "link", "add", tmp_a, "type", "veth", "peer", "name", tmp_b}) != 0) return false;
  bool ok = RunCommand({"ip", "link", "set", tmp_a, "netns", a.name(), "name", a_if}) == 0 &&
            RunCommand({"ip", "link", "set", tmp_b, "netns", b.name(), "name", b_if}) == 0;
  if (!ok) {
    RunCommand({"ip", "link", "del", tmp_a});
    return false;
  }
  auto setup = [](Netns& ns, const std::string& ifname, const std::string& cidr) {
    bool v6 = cidr.find(':') != std::string::npos;
    std::vector<std::string> addr{"ip"};
    if (v6) addr.push_back("-6");
    addr.insert(addr.end(), {"addr", "add", cidr, "dev", ifname});
    if (v6) addr.push_back("nodad");
    return ns.Exec(addr) == 0 && ns.Exec({"ip", "link", "set", ifname, "up"}) == 0;
  };
  return setup(a, a_if, a_cidr) && setup(b, b_if, b_cidr);
}

}  // namespace quorval::testing
