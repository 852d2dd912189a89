// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/vpn/confine.h"

#include <grp.h>
#include <linux/capability.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <pwd.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/vpn/command.h"

namespace quorval::vpn {
namespace {

Result<EngineUser> LookupUser(const char* name) {
  std::vector<char> buf(16384);
  for (;;) {
    struct passwd pw, *found = nullptr;
    int rc = getpwnam_r(name, &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 22)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) return Fail(Error::FromErrno(rc, std::string("user: lookup username ") + name));
    if (found == nullptr) return Fail(std::string("user: unknown user ") + name);
    return EngineUser{pw.pw_uid, pw.pw_gid};
  }
}

}  // namespace

Result<EngineUser> EnsureEngineUser(gid_t group) {
  auto user = LookupUser(kEngineUserName);
  if (!user) {
    if (auto st = command({"useradd", "--system", "--gid", std::to_string(group), "--no-create-home",
                           "--home-dir", "/nonexistent", "--shell", "/usr/sbin/nologin", kEngineUserName});
        !st)
      return Fail(st.error());
    user = LookupUser(kEngineUserName);
    if (!user) return user;
  }
  if (user->uid == 0) return Fail("нужен отдельный системный пользователь quorval");
  // Whatever its primary group says, the engine runs with the dedicated one.
  user->gid = group;
  return *user;
}

int DropToEngineUser(const EngineUser& user, pid_t parent) {
  // The bounding set first: dropping it needs the capabilities that setresuid takes away.
  for (int cap = 0; cap <= CAP_LAST_CAP; ++cap) {
    if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL) return errno;
  }
  if (setgroups(0, nullptr) != 0) return errno;
  if (setresgid(user.gid, user.gid, user.gid) != 0) return errno;
  // Leaving uid 0 for good clears the permitted, effective and ambient sets.
  if (setresuid(user.uid, user.uid, user.uid) != 0) return errno;
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  // After the id change: changing ids resets the parent-death signal.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) return errno;
  if (getppid() != parent) return ESRCH;
  return 0;
}

Status ConfineEngine() {
  // Anything not listed fails with EPERM rather than killing the process, so that
  // a rare library path ends in an error the engine reports.
  scmp_filter_ctx f = seccomp_init(SCMP_ACT_ERRNO(EPERM));
  if (f == nullptr) return Fail("seccomp_init failed");
  struct Release {
    scmp_filter_ctx f;
    ~Release() { seccomp_release(f); }
  } release{f};
  int rc = 0;
  auto allow = [&](int nr) {
    if (rc == 0) rc = seccomp_rule_add(f, SCMP_ACT_ALLOW, nr, 0);
  };
  for (int nr : {
           // memory, threads, time
           SCMP_SYS(brk),
           SCMP_SYS(mmap),
           SCMP_SYS(munmap),
           SCMP_SYS(mprotect),
           SCMP_SYS(mremap),
           SCMP_SYS(madvise),
           SCMP_SYS(futex),
           SCMP_SYS(set_robust_list),
           SCMP_SYS(get_robust_list),
           SCMP_SYS(rseq),
           SCMP_SYS(membarrier),
           SCMP_SYS(exit),
           SCMP_SYS(exit_group),
           SCMP_SYS(gettid),
           SCMP_SYS(getpid),
           SCMP_SYS(getppid),
           SCMP_SYS(getuid),
           SCMP_SYS(geteuid),
           SCMP_SYS(getgid),
           SCMP_SYS(getegid),
           SCMP_SYS(sched_yield),
           SCMP_SYS(sched_getaffinity),
           SCMP_SYS(nanosleep),
           SCMP_SYS(clock_nanosleep),
           SCMP_SYS(clock_gettime),
           SCMP_SYS(clock_getres),
           SCMP_SYS(gettimeofday),
           SCMP_SYS(getrandom),
           SCMP_SYS(uname),
           SCMP_SYS(sysinfo),
           SCMP_SYS(restart_syscall),
           SCMP_SYS(rt_sigaction),
           SCMP_SYS(rt_sigprocmask),
           SCMP_SYS(rt_sigreturn),
           SCMP_SYS(sigaltstack),
           // descriptors it holds or makes for itself
           SCMP_SYS(read),
           SCMP_SYS(write),
           SCMP_SYS(readv),
           SCMP_SYS(writev),
           SCMP_SYS(close),
           SCMP_SYS(fstat),
           SCMP_SYS(newfstatat),
           SCMP_SYS(lseek),
           SCMP_SYS(fcntl),
           SCMP_SYS(dup),
           SCMP_SYS(poll),
           SCMP_SYS(ppoll),
           SCMP_SYS(epoll_create1),
           SCMP_SYS(epoll_ctl),
           SCMP_SYS(epoll_wait),
           SCMP_SYS(epoll_pwait),
           SCMP_SYS(eventfd2),
           SCMP_SYS(pipe2),
           SCMP_SYS(timerfd_create),
           SCMP_SYS(timerfd_settime),
           SCMP_SYS(timerfd_gettime),
           // sockets it was handed (and the route watch's netlink socket)
           SCMP_SYS(connect),
           SCMP_SYS(bind),
           SCMP_SYS(getsockname),
           SCMP_SYS(getpeername),
           SCMP_SYS(setsockopt),
           SCMP_SYS(getsockopt),
           SCMP_SYS(sendto),
           SCMP_SYS(recvfrom),
           SCMP_SYS(sendmsg),
           SCMP_SYS(recvmsg),
           SCMP_SYS(sendmmsg),
           SCMP_SYS(recvmmsg),
           SCMP_SYS(shutdown),
       })
    allow(nr);
  if (rc != 0) return Fail(Error::FromErrno(-rc, "seccomp"));
  // Threads only: a clone without CLONE_THREAD would be a new process.
  rc = seccomp_rule_add(f, SCMP_ACT_ALLOW, SCMP_SYS(clone), 1,
                        SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD));
  // glibc falls back to clone when clone3 is missing; clone3's flags sit behind a pointer.
  if (rc == 0) rc = seccomp_rule_add(f, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
  // New sockets: only the route watch's netlink socket; every network socket comes from the supervisor.
  if (rc == 0)
    rc = seccomp_rule_add(f, SCMP_ACT_ALLOW, SCMP_SYS(socket), 2, SCMP_A0(SCMP_CMP_EQ, AF_NETLINK),
                          SCMP_A2(SCMP_CMP_EQ, NETLINK_ROUTE));
  if (rc == 0)
    rc = seccomp_rule_add(f, SCMP_ACT_ALLOW, SCMP_SYS(socketpair), 1, SCMP_A0(SCMP_CMP_EQ, AF_UNIX));
  if (rc == 0) rc = seccomp_rule_add(f, SCMP_ACT_ALLOW, SCMP_SYS(ioctl), 1, SCMP_A1(SCMP_CMP_EQ, FIONREAD));
  if (rc == 0) rc = seccomp_rule_add(f, SCMP_ACT_ALLOW, SCMP_SYS(ioctl), 1, SCMP_A1(SCMP_CMP_EQ, FIONBIO));
  // The TUN adapter asks its file whether packets carry a virtio-net header.
  if (rc == 0) rc = seccomp_rule_add(f, SCMP_ACT_ALLOW, SCMP_SYS(ioctl), 1, SCMP_A1(SCMP_CMP_EQ, TUNGETIFF));
  // Thread names only.
  if (rc == 0)
    rc = seccomp_rule_add(f, SCMP_ACT_ALLOW, SCMP_SYS(prctl), 1, SCMP_A0(SCMP_CMP_EQ, PR_SET_NAME));
  // Signals to itself only (abort, thread wake-ups).
  if (rc == 0)
    rc = seccomp_rule_add(f, SCMP_ACT_ALLOW, SCMP_SYS(tgkill), 1,
                          SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(getpid())));
  // Reading limits, never setting them.
  if (rc == 0) rc = seccomp_rule_add(f, SCMP_ACT_ALLOW, SCMP_SYS(prlimit64), 1, SCMP_A2(SCMP_CMP_EQ, 0));
  if (rc != 0) return Fail(Error::FromErrno(-rc, "seccomp"));
  // io_uring is left out on purpose: its requests would run past this filter.
  if ((rc = seccomp_load(f)) != 0) return Fail(Error::FromErrno(-rc, "seccomp_load"));
  return Ok();
}

}  // namespace quorval::vpn
