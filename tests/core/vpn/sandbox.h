// SPDX-License-Identifier: GPL-3.0-or-later
// A client host for connection runs: a process that holds a private mount
// namespace (an overlay over /etc, a tmpfs on /run) inside a given network
// namespace. Programs started in it see that /etc and /run and that network;
// the machine's own /etc, /run and network never change. Files inside are
// reachable from outside through /proc/<holder>/root.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/netns/netns.h"

namespace quorval::testing {

// A child process over pipes: standard input, output (read by lines) and a
// standard-error file.
class Child {
 public:
  Child() = default;
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int pid() const { return pid_; }
  void Write(const std::string& text);
  void CloseStdin();
  // The next line without its "\n"; nullopt at the end of output or after the timeout.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Exit status (128 + signal when killed); -1 when it did not end in time.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  void Signal(int sig);
  std::string Stderr() const;

 private:
  friend class Sandbox;
  int pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buffer_;
  std::string stderr_path_;
  bool reaped_ = false;
  int status_ = -1;
};

class Sandbox {
 public:
  explicit Sandbox(const Netns& ns);
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  bool ok() const { return holder_ > 0; }
  // A path of the sandbox's file system, as seen from outside.
  std::string Path(const std::string& inside) const;
  // A scratch folder outside the sandbox (visible inside too, under /tmp).
  const std::string& scratch() const { return scratch_; }

  std::string Read(const std::string& inside) const;
  bool WriteFile(const std::string& inside, const std::string& text) const;

  // Runs argv inside; exit status, output (stdout+stderr) in *out.
  int Exec(const std::vector<std::string>& argv, std::string* out = nullptr,
           const std::string& path_prefix = {}) const;
  // Starts argv inside with pipes. path_prefix goes in front of PATH;
  // run_as, when not 0, is the user id the child drops to.
  std::unique_ptr<Child> Start(const std::vector<std::string>& argv, const std::string& path_prefix = {},
                               uid_t run_as = 0) const;

 private:
  int holder_ = -1;
  int holder_pipe_ = -1;  // its end tells the holder to go
  std::string scratch_;
};

}  // namespace quorval::testing
