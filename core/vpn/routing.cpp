// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/vpn/routing.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "core/vpn/command.h"
#include "core/vpn/host.h"

namespace quorval::vpn {

Result<int> MarkedSocket(int domain, int type, int protocol) {
  int fd = socket(domain, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) return Fail(Error::FromErrno(errno, "socket"));
  const int mark = kMark;
  if (setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
    Error err = Error::FromErrno(errno, "SO_MARK");
    close(fd);
    return Fail(err);
  }
  return fd;
}

std::string Ruleset(gid_t group) {
  const std::string gid = std::to_string(group);
  return "table inet quorval_client {\n"
         " chain output_mark { type route hook output priority mangle; policy accept;\n"
         "  meta skgid " +
         gid +
         " meta mark set 51840 ct mark set 51840\n"
         " }\n"
         " chain restore_mark { type filter hook prerouting priority mangle; policy accept;\n"
         "  ct mark 51840 meta mark set ct mark\n"
         " }\n"
         " chain ipv6_guard { type filter hook output priority -10; policy accept;\n"
         "  meta nfproto ipv6 meta skgid " +
         gid +
         " accept\n"
         "  meta nfproto ipv6 ip6 daddr { ::1, fe80::/10, ff00::/8, 200::/7 } accept\n"
         "  meta nfproto ipv6 reject\n"
         " }\n"
         " chain tun_input { type filter hook input priority -10; policy accept;\n"
         "  iifname \"quorval0\" ct state established,related accept\n"
         "  iifname \"quorval0\" drop\n"
         " }\n"
         "}\n";
}

Status LoadRuleset(const std::string& text) {
  Outcome r = RunProgram({"nft", "-f", "-"}, Capture::kCombined, text);
  if (!r.err) return Ok();
  return Fail(Error::Wrap("nft: " + r.output + ": ", *r.err));
}

Status DivertTraffic(gid_t group, Cleanup& cleanup) {
  // With the mark taken into account by the reverse-path check, replies to the
  // core's own connections validate against the routes the core used.
  if (auto st = command({"sysctl", "-w", "net.ipv4.conf.all.src_valid_mark=1"}); !st) return st;
  if (auto st = LoadRuleset(Ruleset(group)); !st) return st;
  cleanup.Add([] { (void)command({"nft", "delete", "table", "inet", kTableName}); });
  if (auto st = command({"ip", "-4", "route", "add", "default", "dev", kTunName, "table", "51840"}); !st)
    return st;
  cleanup.Add([] { (void)command({"ip", "-4", "route", "flush", "table", "51840"}); });
  if (auto st = command(
          {"ip", "-4", "rule", "add", "priority", "28000", "table", "main", "suppress_prefixlength", "0"});
      !st)
    return st;
  cleanup.Add([] { (void)command({"ip", "-4", "rule", "del", "priority", "28000"}); });
  if (auto st = command(
          {"ip", "-4", "rule", "add", "priority", "28010", "not", "fwmark", "51840", "table", "51840"});
      !st)
    return st;
  cleanup.Add([] { (void)command({"ip", "-4", "rule", "del", "priority", "28010"}); });
  return Ok();
}

}  // namespace quorval::vpn
