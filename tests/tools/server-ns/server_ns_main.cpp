// SPDX-License-Identifier: GPL-3.0-or-later
// server-ns: builds the tunnel lab and keeps it up for work by hand.
//
//   server-ns [--ours] [--mtu N]
//
// Four namespaces (client, ISP, server, internet) as in production: the listening
// overlay peer with its node on a kernel TUN, a WireGuard server on port 51840
// (wireguard-go, or our own device with --ours), forwarding with NAT to the
// internet namespace (10.250.0.2). Prints the namespace names, a client profile
// and a node seed as the privileged core's input line, then waits for Ctrl-C.
// The client side, e.g.:
//   ip netns exec <client-ns> quorval-core --vpn < input.json
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "lib/base/hex.h"
#include "lib/base/random.h"
#include "core/profile/profile.h"
#include "tests/tools/server-ns/lab.h"
#include "tests/tools/server-ns/lab_profile.h"

int main(int argc, char** argv) {
  using namespace quorval;
  bool ours = false;
  int mtu = 1200;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--ours") == 0) {
      ours = true;
    } else if (std::strcmp(argv[i], "--mtu") == 0 && i + 1 < argc) {
      mtu = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: server-ns [--ours] [--mtu N]\n");
      return 2;
    }
  }
  if (auto why = testing::NetnsUnavailableReason(); !why.empty()) {
    std::fprintf(stderr, "server-ns: %s\n", why.c_str());
    return 1;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  testing::Lab lab("lab");
  auto server = testing::NewWgKeyPair(), client = testing::NewWgKeyPair();
  auto psk = testing::NewPresharedKey();
  bool ok = lab.ok() && lab.StartOverlayPeer() &&
            (ours ? lab.StartServerOurDevice(server, client.public_key, psk, mtu)
                  : lab.StartServerWireguardGo(server, client.public_key, psk, mtu));
  if (!ok) {
    std::fprintf(stderr, "server-ns: %s\n", lab.error().c_str());
    return 1;
  }

  profile::Profile p = testing::LabProfile(lab, "lab", mtu, client, server, psk);
  std::vector<uint8_t> seed(32);
  if (!RandomBytes(seed)) return 1;

  std::printf("client ns:   %s\nserver ns:   %s (WireGuard %s on %s)\ninternet ns: %s (%s)\n",
              lab.client().name().c_str(), lab.server().name().c_str(), ours ? "ours" : "wireguard-go",
              lab.server_wg_name().c_str(), lab.internet().name().c_str(), testing::kInternetHost);
  std::printf("privileged input line:\n{\"profile\":%s,\"seed\":\"%s\"}\n", profile::ToJSON(p).c_str(),
              HexEncode(seed).c_str());
  std::printf("Ctrl-C ends the lab.\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
