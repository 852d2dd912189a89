// SPDX-License-Identifier: GPL-3.0-or-later
// bench_wireguard: figures for our WireGuard device.
//   (a) data path in memory against raw libsodium ChaCha20-Poly1305
//   (b) TCP throughput through our device against wireguard-go (root only)
//   (c) the BLAKE2s calls of the handshake through OpenSSL EVP
// Arguments pick parts ("a", "b"); none runs everything.
#include <cstring>

#include "bench/wireguard/bench.h"

int main(int argc, char** argv) {
  bool a = argc < 2, b = argc < 2;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "a") == 0 || std::strcmp(argv[i], "c") == 0) a = true;
    if (std::strcmp(argv[i], "b") == 0) b = true;
  }
  if (a) quorval::wireguard::bench::RunDataPath();
  if (b) quorval::wireguard::bench::RunTunnel();
  return 0;
}
