// SPDX-License-Identifier: GPL-3.0-or-later
// quorval-core: without arguments the control service, with "--vpn" the
// privileged tunnel mode, with "--vpn-recover" the removal of what a killed
// tunnel mode left on the host. A fatal error becomes an "error" event, the same
// text on standard error, and exit status 1.
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "cmd/quorval-core/output.h"
#include "cmd/quorval-core/serve.h"
#include "cmd/quorval-core/usage.h"
#include "cmd/quorval-core/vpn_mode.h"
#include "core/vpn/engine_main.h"
#include "core/vpn/recover.h"

namespace {
void IgnorePipe(int) {}
}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && quorval::core::PrintInfo(argv[1])) return 0;
  // A reader that went away must not kill us; write errors are ignored instead.
  // A handler rather than SIG_IGN, so programs started later get the default back.
  struct sigaction sa {};
  sa.sa_handler = IgnorePipe;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
  quorval::Status st;
  if (argc == 1) {
    st = quorval::core::Serve();
  } else if (argc == 2 && std::strcmp(argv[1], "--vpn") == 0) {
    st = quorval::core::RootVPN();
  } else if (argc == 2 && std::strcmp(argv[1], "--vpn-engine") == 0) {
    // The privileged run's unprivileged child; it reports through its channel only.
    return quorval::vpn::EngineMain(quorval::vpn::kEngineChannelFd);
  } else if (argc == 2 && std::strcmp(argv[1], "--vpn-recover") == 0) {
    st = quorval::vpn::RecoverHost();
  } else {
    st = quorval::Fail("неверные аргументы");
  }
  return quorval::core::ExitStatus(st);
}
