// SPDX-License-Identifier: GPL-3.0-or-later
// wg-server: our WireGuard device as a plain server in a test namespace —
// a kernel TUN interface and a host UDP socket.
//   wg-server IFNAME MTU UAPI_FILE
// Applies the UAPI set text from UAPI_FILE, brings the device up, prints
// "ready" and runs until SIGTERM or SIGINT.
#include <signal.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/rawtun/device.h"
#include "lib/wireguard/device.h"
#include "tests/tools/wg-testpeer/udp_bind.h"

int main(int argc, char** argv) {
  using namespace quorval;
  if (argc != 4) {
    std::fprintf(stderr, "usage: wg-server IFNAME MTU UAPI_FILE\n");
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before any thread starts

  auto file = rawtun::OpenTun(argv[1]);
  if (!file) {
    std::fprintf(stderr, "wg-server: %s\n", file.error().text().c_str());
    return 1;
  }
  auto tun = std::make_unique<rawtun::Device>(std::move(*file), std::atoi(argv[2]));
  tun->PostEvent(wireguard::TunEvent::kUp);
  wireguard::Logger logger;
  logger.error = [](const char* format, va_list args) {
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
  };
  wireguard::Device device(std::move(tun), std::make_unique<wireguard::testing::UdpBind>(), logger);

  std::ifstream in(argv[3]);
  std::stringstream text;
  text << in.rdbuf();
  if (auto st = device.IpcSet(text.str()); !st) {
    std::fprintf(stderr, "wg-server: %s\n", st.error().text().c_str());
    return 1;
  }
  if (auto st = device.Up(); !st) {
    std::fprintf(stderr, "wg-server: %s\n", st.error().text().c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  device.Close();
  return 0;
}
