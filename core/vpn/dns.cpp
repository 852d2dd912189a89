// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/vpn/dns.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/vpn/command.h"
#include "core/vpn/host.h"
#include "lib/base/random.h"

namespace quorval::vpn {
namespace {

std::string DirOf(const std::string& path) {
  auto dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

// Creates "<dir>/.quorval-dns-<random>" exclusively; the name is returned in *name.
Result<int> CreateTemp(const std::string& dir, std::string* name) {
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = dir + "/.quorval-dns-";
    for (int i = 0; i < 12; ++i) candidate += kDigits[MustRandomUint32() % 36];
    int fd = open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      *name = candidate;
      return fd;
    }
    if (errno != EEXIST) return Fail(Error::FromErrno(errno, "open " + candidate));
  }
  return Fail(Error::FromErrno(EEXIST, "open " + dir + "/.quorval-dns-*"));
}

}  // namespace

std::string ResolverText(const std::string& dns) {
  return "# Quorval active session\nnameserver " + dns + "\noptions timeout:2 attempts:2\n";
}

Result<Undo> replaceResolver(const std::string& path, const std::string& dns) {
  const std::string backup = DirOf(path) + "/" + kResolverBackupName;
  struct stat st;
  if (lstat(backup.c_str(), &st) == 0)
    return Fail("обнаружена резервная копия resolv.conf от прерванного сеанса; восстановите DNS по README");
  if (lstat(path.c_str(), &st) != 0) return Fail(Error::FromErrno(errno, "lstat " + path));

  std::string tmp;
  auto fd = CreateTemp(DirOf(path), &tmp);
  if (!fd) return Fail(fd.error());
  // Every way out removes the temporary name; after the final rename it is gone already.
  struct RemoveTemp {
    std::string name;
    ~RemoveTemp() { unlink(name.c_str()); }
  } remove_temp{tmp};

  if (fchmod(*fd, 0644) != 0) {
    Error e = Error::FromErrno(errno, "chmod " + tmp);
    close(*fd);
    return Fail(e);
  }
  const std::string text = ResolverText(dns);
  std::optional<Error> write_err;
  for (size_t done = 0; done < text.size();) {
    ssize_t n = write(*fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      write_err = Error::FromErrno(n < 0 ? errno : EIO, "write " + tmp);
      break;
    }
    done += static_cast<size_t>(n);
  }
  int close_rc = close(*fd);
  int close_errno = errno;
  if (write_err) return Fail(*write_err);
  if (close_rc != 0) return Fail(Error::FromErrno(close_errno, "close " + tmp));

  if (rename(path.c_str(), backup.c_str()) != 0) return Fail(Error::FromErrno(errno, "rename " + path));
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = Error::FromErrno(errno, "rename " + tmp);
    rename(backup.c_str(), path.c_str());
    return Fail(e);
  }
  return Undo([path, backup] { rename(backup.c_str(), path.c_str()); });
}

Result<Undo> ManageDNSAt(const std::string& resolver_file, const std::string& dns) {
  auto resolvectl = LookPath("resolvectl");
  if (!resolvectl || RunProgram({*resolvectl, "status"}, Capture::kNone).err)
    return replaceResolver(resolver_file, dns);

  const std::string prog = *resolvectl;
  auto revert = [prog] { (void)RunProgram({prog, "revert", kTunName}, Capture::kNone); };
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{prog, "dns", kTunName, dns},
        std::vector<std::string>{prog, "domain", kTunName, "~."},
        std::vector<std::string>{prog, "default-route", kTunName, "yes"}}) {
    Outcome r = RunProgram(args, Capture::kCombined);
    if (r.err) {
      revert();
      return Fail(Error::Wrap("настройка DNS: " + r.output + ": ", *r.err));
    }
  }
  return Undo(revert);
}

Result<Undo> manageDNS(const std::string& dns) { return ManageDNSAt(kResolverFile, dns); }

}  // namespace quorval::vpn
