// SPDX-License-Identifier: GPL-3.0-or-later
#include "cmd/quorval-core/usage.h"

#include <cstdio>
#include <cstring>

namespace quorval::core {
namespace {

constexpr char kUsage[] =
    "Usage: quorval-core\n"
    "       quorval-core --vpn\n"
    "       quorval-core --vpn-recover\n"
    "       quorval-core --help | --version\n"
    "\n"
    "Without arguments, the Quorval control service: one JSON request a line on\n"
    "standard input (list, export, import, delete, vpn, fingerprint, install,\n"
    "hostkey, clients, revoke), one answer a line on standard output. Profiles\n"
    "and approved SSH host keys are kept in $XDG_CONFIG_HOME/Quorval\n"
    "(~/.config/Quorval), the profiles encrypted. The service ends with status 0\n"
    "when its standard input ends.\n"
    "\n"
    "  --vpn      the privileged tunnel mode, as root; the desktop program starts it\n"
    "             through pkexec (polkit action org.quorval.vpn). It reads one line\n"
    "             {\"profile\":...,\"seed\":...}, connects, and undoes every change to\n"
    "             the host when standard input ends or on SIGTERM, SIGINT or SIGHUP\n"
    "  --vpn-recover\n"
    "             as root, through the same polkit action: removes what a killed\n"
    "             tunnel run left on the host; status 0 when the host is clean\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and exit\n"
    "\n"
    "Exit status: 0 on a normal end; 1 on an error, whose text is written as an\n"
    "\"error\" event on standard output and as a line on standard error.\n"
    "See quorval-core(8).\n";

}  // namespace

bool PrintInfo(const char* arg) {
  if (std::strcmp(arg, "--help") == 0) {
    std::fputs(kUsage, stdout);
  } else if (std::strcmp(arg, "--version") == 0) {
    std::fputs("quorval-core " QUORVAL_VERSION "\n", stdout);
  } else {
    return false;
  }
  std::fflush(stdout);
  return true;
}

}  // namespace quorval::core
