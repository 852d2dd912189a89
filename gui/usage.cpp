// SPDX-License-Identifier: GPL-3.0-or-later
#include "gui/usage.h"

#include <cstdio>
#include <cstring>

namespace quorval::gui {
namespace {

constexpr char kUsage[] =
    "Usage: quorval [--smoke-test] [Qt options such as -platform NAME]\n"
    "       quorval --help | --version\n"
    "\n"
    "The Quorval desktop program: a VPN to your own server, WireGuard over an\n"
    "embedded Yggdrasil node. It starts its control service from\n"
    "../libexec/quorval-core beside its own folder, and connects through pkexec\n"
    "(polkit action org.quorval.vpn).\n"
    "\n"
    "  --smoke-test  write a picture of the window to\n"
    "                /tmp/quorval-linux-preview.png after 800 ms and exit\n"
    "  --help        print this text and exit\n"
    "  --version     print the version and exit\n"
    "\n"
    "See quorval(1).\n";

}  // namespace

bool PrintInfo(int argc, char** argv) {
  if (argc != 2) return false;
  if (std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsage, stdout);
  } else if (std::strcmp(argv[1], "--version") == 0) {
    std::fputs("quorval " QUORVAL_VERSION "\n", stdout);
  } else {
    return false;
  }
  std::fflush(stdout);
  return true;
}

}  // namespace quorval::gui
