// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/vpn/host.h"

#include <grp.h>

#include <cerrno>
#include <vector>

#include "core/vpn/command.h"

namespace quorval::vpn {
namespace {

// Reads the group database afresh each time, so a group that groupadd has just
// made is found.
Result<gid_t> LookupGroup(const char* name) {
  std::vector<char> buf(16384);
  for (;;) {
    struct group gr, *found = nullptr;
    int rc = getgrnam_r(name, &gr, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 22)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) return Fail(Error::FromErrno(rc, std::string("group: lookup groupname ") + name));
    if (found == nullptr) return Fail(std::string("group: unknown group ") + name);
    return gr.gr_gid;
  }
}

}  // namespace

Result<gid_t> dedicatedGroup() {
  auto gid = LookupGroup(kGroupName);
  if (!gid) {
    if (auto st = command({"groupadd", "--system", kGroupName}); !st) return Fail(st.error());
    gid = LookupGroup(kGroupName);
    if (!gid) return gid;
  }
  // Root's group would mark every root program's packets and keep them out of the tunnel.
  if (*gid == 0) return Fail("нужна отдельная системная группа quorval");
  return *gid;
}

Result<rawtun::File> createTUN() { return rawtun::OpenTun(kTunName); }

}  // namespace quorval::vpn
