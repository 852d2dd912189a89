// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/vpn/state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "core/vpn/dns.h"
#include "core/vpn/host.h"
#include "lib/base/json.h"

namespace quorval::vpn {

HostState RunState() {
  HostState s;
  s.interface = kTunName;
  s.marking_table = s.guard_table = s.route_table = s.rules = true;
  s.resolver = kResolverFile;
  return s;
}

std::string StateText(const HostState& s) {
  json::Writer w;
  w.BeginObject().Key("interface").String(s.interface).Key("marking_table").Bool(s.marking_table);
  w.Key("guard_table").Bool(s.guard_table).Key("route_table").Bool(s.route_table).Key("rules").Bool(s.rules);
  w.Key("resolver").String(s.resolver).EndObject();
  return w.Take() + "\n";
}

Result<HostState> ParseState(const std::string& text) {
  auto v = json::Parse(text);
  if (!v) return Fail(Error::Wrap("файл состояния: ", v.error()));
  HostState s;
  using json::KeyEquals;
  auto st = json::ForEachMember(*v, "state", [&](const std::string& key, const json::Value& val) -> Status {
    if (KeyEquals(key, "interface")) return json::ReadString(val, "interface", s.interface);
    if (KeyEquals(key, "marking_table")) return json::ReadBool(val, "marking_table", s.marking_table);
    if (KeyEquals(key, "guard_table")) return json::ReadBool(val, "guard_table", s.guard_table);
    if (KeyEquals(key, "route_table")) return json::ReadBool(val, "route_table", s.route_table);
    if (KeyEquals(key, "rules")) return json::ReadBool(val, "rules", s.rules);
    if (KeyEquals(key, "resolver")) return json::ReadString(val, "resolver", s.resolver);
    return Ok();
  });
  if (!st) return Fail(Error::Wrap("файл состояния: ", st.error()));
  // Only the names a run makes are honoured, whatever the file says.
  if (!s.interface.empty() && s.interface != kTunName) return Fail("файл состояния: чужой интерфейс");
  if (!s.resolver.empty() && s.resolver != kResolverFile) return Fail("файл состояния: чужой файл DNS");
  return s;
}

Status WriteState(const std::string& path, const HostState& s) {
  const std::string tmp = path + ".new";
  unlink(tmp.c_str());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open " + tmp));
  const std::string text = StateText(s);
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = fsync(fd) == 0 && ok;
  int saved = errno;
  close(fd);
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    if (ok) saved = errno;
    unlink(tmp.c_str());
    return Fail(Error::FromErrno(saved, "write " + path));
  }
  return Ok();
}

Result<std::optional<HostState>> ReadState(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<HostState>();
    return Fail(Error::FromErrno(errno, "open " + path));
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || text.size() > 65536) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  auto s = ParseState(text);
  if (!s) return Fail(s.error());
  return std::optional<HostState>(*s);
}

}  // namespace quorval::vpn
