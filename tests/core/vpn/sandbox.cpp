// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/core/vpn/sandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace quorval::testing {
namespace {

std::vector<std::string> EnvWithPath(const std::string& prefix) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "PATH=", 5) != 0) env.emplace_back(*e);
  }
  const char* path = std::getenv("PATH");
  std::string full = path ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
  if (!prefix.empty()) full = prefix + ":" + full;
  env.push_back("PATH=" + full);
  return env;
}

// In a forked child: join the holder's network and mount namespaces.
bool JoinHolder(int holder) {
  std::string net = "/proc/" + std::to_string(holder) + "/ns/net";
  std::string mnt = "/proc/" + std::to_string(holder) + "/ns/mnt";
  int nfd = open(net.c_str(), O_RDONLY | O_CLOEXEC);
  int mfd = open(mnt.c_str(), O_RDONLY | O_CLOEXEC);
  if (nfd < 0 || mfd < 0) return false;
  return setns(nfd, CLONE_NEWNET) == 0 && setns(mfd, CLONE_NEWNS) == 0 && chdir("/") == 0;
}

}  // namespace

Child::~Child() {
  if (stdin_ >= 0) close(stdin_);
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (stdout_ >= 0) close(stdout_);
}

void Child::Write(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(stdin_, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void Child::CloseStdin() {
  if (stdin_ >= 0) close(stdin_);
  stdin_ = -1;
}

std::optional<std::string> Child::ReadLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{stdout_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    ssize_t n = read(stdout_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    buffer_.append(buf, static_cast<size_t>(n));
  }
}

int Child::Wait(std::chrono::milliseconds timeout) {
  if (reaped_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      reaped_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

void Child::Signal(int sig) {
  if (pid_ > 0 && !reaped_) kill(pid_, sig);
}

std::string Child::Stderr() const {
  std::ifstream in(stderr_path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Sandbox::Sandbox(const Netns& ns) {
  char dir[] = "/tmp/quorval-sandbox-XXXXXX";
  if (mkdtemp(dir) == nullptr) return;
  scratch_ = dir;
  std::filesystem::create_directories(scratch_ + "/upper");
  std::filesystem::create_directories(scratch_ + "/work");
  const std::string netns_path = "/run/netns/" + ns.name();
  const std::string options = "lowerdir=/etc,upperdir=" + scratch_ + "/upper,workdir=" + scratch_ + "/work";
  int ready[2], hold[2];
  if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(hold, O_CLOEXEC) != 0) return;
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(hold[1]);  // so that the parent's close is the end the holder waits for
    close(ready[0]);
    int nfd = open(netns_path.c_str(), O_RDONLY | O_CLOEXEC);
    char ok = nfd >= 0 && setns(nfd, CLONE_NEWNET) == 0 && unshare(CLONE_NEWNS) == 0 &&
              mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
              mount("overlay", "/etc", "overlay", 0, options.c_str()) == 0 &&
              mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == 0 &&
              mkdir("/run/lock", 01777) == 0;
    (void)!write(ready[1], &ok, 1);
    if (!ok) _exit(1);
    char c;
    while (read(hold[0], &c, 1) < 0 && errno == EINTR) {
    }
    _exit(0);
  }
  close(ready[1]);
  close(hold[0]);
  char ok = 0;
  bool started = pid > 0 && read(ready[0], &ok, 1) == 1 && ok;
  close(ready[0]);
  holder_pipe_ = hold[1];
  if (pid > 0) holder_ = pid;
  if (!started) {
    close(holder_pipe_);
    holder_pipe_ = -1;
    if (pid > 0) waitpid(pid, nullptr, 0);
    holder_ = -1;
  }
}

Sandbox::~Sandbox() {
  if (holder_pipe_ >= 0) close(holder_pipe_);
  if (holder_ > 0) waitpid(holder_, nullptr, 0);
  if (!scratch_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(scratch_, ec);
  }
}

std::string Sandbox::Path(const std::string& inside) const {
  return "/proc/" + std::to_string(holder_) + "/root" + inside;
}

std::string Sandbox::Read(const std::string& inside) const {
  std::ifstream in(Path(inside), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Sandbox::WriteFile(const std::string& inside, const std::string& text) const {
  std::ofstream out(Path(inside), std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

int Sandbox::Exec(const std::vector<std::string>& argv, std::string* out,
                  const std::string& path_prefix) const {
  auto child = Start(argv, path_prefix);
  if (!child) return -1;
  child->CloseStdin();
  std::string all;
  while (auto line = child->ReadLine(std::chrono::seconds(60))) all += *line + "\n";
  int status = child->Wait();
  if (out) *out = all + child->Stderr();
  return status;
}

std::unique_ptr<Child> Sandbox::Start(const std::vector<std::string>& argv, const std::string& path_prefix,
                                      uid_t run_as) const {
  static int counter = 0;
  auto child = std::make_unique<Child>();
  child->stderr_path_ = scratch_ + "/stderr-" + std::to_string(++counter);
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return nullptr;
  std::vector<std::string> env = EnvWithPath(path_prefix);
  std::vector<char*> envp, args;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);
  // Look the program up on the child's PATH here: after fork only plain system calls.
  std::string program = argv_copy[0];
  if (program.find('/') == std::string::npos) {
    std::stringstream dirs(env.back().substr(5));
    for (std::string dir; std::getline(dirs, dir, ':');) {
      std::string candidate = dir + "/" + program;
      if (access(candidate.c_str(), X_OK) == 0) {
        program = candidate;
        break;
      }
    }
  }
  int holder = holder_;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    int err = open(child->stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (err >= 0) dup2(err, 2);
    if (!JoinHolder(holder)) _exit(125);
    if (run_as != 0 && (setgid(run_as) != 0 || setuid(run_as) != 0)) _exit(125);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(program.c_str(), args.data(), envp.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  child->pid_ = pid;
  child->stdin_ = in[1];
  child->stdout_ = out[0];
  return child;
}

}  // namespace quorval::testing
