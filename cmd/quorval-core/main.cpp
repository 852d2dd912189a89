// SPDX-License-Identifier: GPL-3.0-or-later
// quorval-core: without arguments the control service, with "--vpn" the
// privileged tunnel mode, with "--vpn-recover" the removal of what a killed
// tunnel mode left on the host. A fatal error becomes an "error" event, the same
// text on standard error, and exit status 1.
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "cmd/quorval-core/network.h"
#include "cmd/quorval-core/output.h"
#include "cmd/quorval-core/serve.h"
#include "cmd/quorval-core/usage.h"
#include "core/vpn/engine_main.h"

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
  if (argc == 1) return quorval::core::ExitStatus(quorval::core::Serve());
  const bool vpn = argc == 2 && std::strcmp(argv[1], "--vpn") == 0;
  const bool engine = argc == 2 && std::strcmp(argv[1], "--vpn-engine") == 0;
  const bool recover = argc == 2 && std::strcmp(argv[1], "--vpn-recover") == 0;
  if (!vpn && !engine && !recover) return quorval::core::ExitStatus(quorval::Fail("неверные аргументы"));
  // The tunnel modes live in the network part, loaded before anything else runs (and so
  // before the engine locks itself down).
  auto net = quorval::core::Network();
  if (!net) return quorval::core::ExitStatus(std::unexpected(net.error()));
  if (vpn) return (*net)->vpn_mode();
  // The privileged run's unprivileged child; it reports through its channel only.
  if (engine) return (*net)->engine_mode(quorval::vpn::kEngineChannelFd);
  return (*net)->recover_mode();
}
