// SPDX-License-Identifier: GPL-3.0-or-later
// Network namespaces for tests: unique names, veth pairs, commands run inside,
// threads moved inside, and cleanup on every way out.
#pragma once

#include <string>
#include <vector>

namespace quorval::testing {

// Empty when the tests can create namespaces; otherwise the reason they cannot.
std::string NetnsUnavailableReason();

// Runs argv (no shell); returns its exit status and fills `output` with stdout+stderr.
int RunCommand(const std::vector<std::string>& argv, std::string* output = nullptr);
// Same, through "sh -c" — only for fixed test scripts.
int RunShell(const std::string& script, std::string* output = nullptr);

class Netns {
 public:
  // Creates "qv-<tag>-<pid>-<n>" with loopback up.
  explicit Netns(const std::string& tag);
  ~Netns();  // kills processes started with Spawn, deletes the namespace
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  const std::string& name() const { return name_; }
  bool ok() const { return ok_; }

  // Runs a command inside ("ip netns exec NAME ..."); returns its exit status.
  int Exec(const std::vector<std::string>& argv, std::string* output = nullptr) const;
  // Starts a background process inside; it is killed when the namespace object goes.
  int Spawn(const std::vector<std::string>& argv, const std::string& log_path = "/dev/null");
  // Ends a process started with Spawn as a service manager stops a service: SIGTERM, up to
  // `grace` to end, then SIGKILL. It is reaped and forgotten. False for a pid not spawned here.
  bool Stop(int pid, int grace_ms = 10000);
  // Moves the calling thread into this namespace (new sockets and TUNs are made there).
  bool EnterThisThread() const;

  // Joins two namespaces with a veth pair and addresses (CIDR, e.g. "10.200.0.1/24" or "fd00::1/64").
  static bool Link(Netns& a, const std::string& a_if, const std::string& a_cidr, Netns& b,
                   const std::string& b_if, const std::string& b_cidr);

 private:
  std::string name_;
  bool ok_ = false;
  std::vector<int> children_;
};

}  // namespace quorval::testing
