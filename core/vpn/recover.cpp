// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/vpn/recover.h"

#include <fcntl.h>
#include <net/if.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "core/vpn/command.h"
#include "core/vpn/dns.h"
#include "core/vpn/guard.h"
#include "core/vpn/host.h"
#include "core/vpn/preflight.h"
#include "core/vpn/state.h"
#include "lib/base/json.h"

namespace quorval::vpn {
namespace {

bool HasTable(const char* family, const char* name) {
  return !RunProgram({"nft", "list", "table", family, name}, Capture::kNone).err;
}

// Whether an IPv4 rule with this priority and this table exists.
bool HasRule(int priority, const std::string& table) {
  Outcome r = RunProgram({"ip", "-j", "-4", "rule", "show"}, Capture::kStdoutOnly);
  if (r.err) return false;
  auto v = json::Parse(r.output);
  if (!v || v->kind != json::Value::Kind::kArray) return false;
  for (const auto& item : v->items) {
    bool prio = false, tab = false;
    for (const auto& [key, val] : item.members) {
      if (key == "priority" && val.text == std::to_string(priority)) prio = true;
      if (key == "table" && val.text == table) tab = true;
    }
    if (prio && tab) return true;
  }
  return false;
}

// The first line of a file, empty when it cannot be read.
std::string FirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

Status RecoverResolver(const std::string& resolver_file) {
  const std::string dir = std::filesystem::path(resolver_file).parent_path().string();
  const std::string backup = (dir.empty() ? "." : dir) + "/" + kResolverBackupName;
  struct stat st;
  if (lstat(backup.c_str(), &st) != 0) return Ok();
  const std::string ours = ResolverText("").substr(0, ResolverText("").find('\n'));
  const bool current_missing = lstat(resolver_file.c_str(), &st) != 0 && errno == ENOENT;
  if (current_missing || FirstLine(resolver_file) == ours) {
    if (rename(backup.c_str(), resolver_file.c_str()) != 0)
      return Fail(Error::FromErrno(errno, "rename " + backup));
    return Ok();
  }
  // Something else has written the resolver file since: it is newer than the backup.
  if (unlink(backup.c_str()) != 0) return Fail(Error::FromErrno(errno, "remove " + backup));
  return Ok();
}

Status RecoverHost() {
  if (geteuid() != 0) return Fail("для восстановления сети нужны права администратора");
  int lock = open(kLockPath, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock < 0) return Fail(Error::FromErrno(errno, std::string("open ") + kLockPath));
  struct CloseLock {
    int fd;
    ~CloseLock() { close(fd); }
  } close_lock{lock};
  if (flock(lock, LOCK_EX | LOCK_NB) != 0) return Fail("Quorval сейчас подключён; сначала отключитесь");

  auto state = ReadState(kStatePath);
  if (!state) return Fail(state.error());
  if (*state) {
    const HostState& s = **state;
    // The same order as a run's own undo: DNS, rules, routes, tables, the interface last.
    if (!s.interface.empty() && if_nametoindex(s.interface.c_str()) != 0) {
      if (auto resolvectl = LookPath("resolvectl"))
        (void)RunProgram({*resolvectl, "revert", s.interface}, Capture::kNone);
    }
    if (s.rules) {
      if (HasRule(kRulePriorityTunnel, std::to_string(kMark)))
        (void)command({"ip", "-4", "rule", "del", "priority", std::to_string(kRulePriorityTunnel)});
      if (HasRule(kRulePriorityMain, "main"))
        (void)command({"ip", "-4", "rule", "del", "priority", std::to_string(kRulePriorityMain)});
    }
    if (s.route_table)
      (void)RunProgram({"ip", "-4", "route", "flush", "table", std::to_string(kMark)}, Capture::kNone);
    if (s.marking_table && HasTable("inet", kTableName))
      (void)command({"nft", "delete", "table", "inet", kTableName});
    if (s.guard_table && HasTable("ip", kGuardTableName))
      (void)command({"nft", "delete", "table", "ip", kGuardTableName});
    if (!s.interface.empty() && if_nametoindex(s.interface.c_str()) != 0)
      (void)command({"ip", "link", "del", "dev", s.interface});
  }
  // After a reboot only the resolver backup is left, and no record.
  const std::string resolver = *state && !(*state)->resolver.empty() ? (*state)->resolver : kResolverFile;
  if (auto st = RecoverResolver(resolver); !st) return st;
  if (*state) unlink(kStatePath);
  return preflight();
}

}  // namespace quorval::vpn
