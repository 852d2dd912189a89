// SPDX-License-Identifier: GPL-3.0-or-later
// wg-testpeer: our WireGuard device on a kernel TUN and a host UDP socket,
// configured through the `wg` tool. For tests and benchmarks in network
// namespaces; runs until SIGTERM or SIGINT.
//
//   wg-testpeer IFNAME [--mtu N] [--verbose]
#include <signal.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/wireguard/device.h"
#include "tests/tools/wg-testpeer/kernel_tun.h"
#include "tests/tools/wg-testpeer/uapi_socket.h"
#include "tests/tools/wg-testpeer/udp_bind.h"

using namespace quorval::wireguard;

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s IFNAME [--mtu N] [--verbose]\n", argv[0]);
    return 2;
  }
  std::string name = argv[1];
  int mtu = 1420;
  bool verbose = false;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--mtu") == 0 && i + 1 < argc) {
      mtu = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--verbose") == 0) {
      verbose = true;
    }
  }

  // Signals are taken by sigwait below, in no other thread.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  auto tun = testing::KernelTun::Create(name, mtu);
  if (!tun) {
    fprintf(stderr, "wg-testpeer: %s\n", tun.error().text().c_str());
    return 1;
  }
  Logger log;
  log.error = [name](const char* fmt, va_list ap) {
    fprintf(stderr, "%s: ERROR: ", name.c_str());
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
  };
  if (verbose) {
    log.verbose = [name](const char* fmt, va_list ap) {
      fprintf(stderr, "%s: DEBUG: ", name.c_str());
      vfprintf(stderr, fmt, ap);
      fputc('\n', stderr);
    };
  }
  Device device(std::move(*tun), std::make_unique<testing::UdpBind>(), log);
  {
    testing::UapiSocket uapi(device, name);
    if (!uapi.ok()) {
      fprintf(stderr, "wg-testpeer: cannot listen on %s\n", uapi.path().c_str());
      return 1;
    }
    fprintf(stderr, "wg-testpeer: %s ready\n", name.c_str());
    int sig = 0;
    sigwait(&sigs, &sig);
  }
  device.Close();
  return 0;
}
