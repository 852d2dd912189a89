// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/e2e/private_mounts.h"

#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorval::testing {

std::string EnterPrivateMounts() {
  if (geteuid() != 0) return "needs root";
  if (unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("making / private: ") + std::strerror(errno);
  if (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0)
    return std::string("tmpfs over /run: ") + std::strerror(errno);
  mkdir("/run/lock", 01777);
  chmod("/run/lock", 01777);
  // The overlays' upper layers live in the private /run: not on an overlay
  // themselves, and gone with the namespace.
  std::string scratch = "/run/qv-e2e-layers";
  if (mkdir(scratch.c_str(), 0700) != 0) return "cannot make " + scratch;
  for (const char* target : {"/etc", "/usr/local", "/var/lib", "/usr/bin", "/usr/lib/systemd"}) {
    std::string name = std::string(target + 1);
    for (char& c : name)
      if (c == '/') c = '_';
    std::string upper = scratch + "/up_" + name, work = scratch + "/work_" + name;
    mkdir(upper.c_str(), 0755);
    mkdir(work.c_str(), 0755);
    std::string options = std::string("lowerdir=") + target + ",upperdir=" + upper + ",workdir=" + work;
    if (mount("overlay", target, "overlay", 0, options.c_str()) != 0)
      return std::string("overlay over ") + target + ": " + std::strerror(errno);
  }
  return {};
}

}  // namespace quorval::testing
