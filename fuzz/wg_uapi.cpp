// SPDX-License-Identifier: GPL-3.0-or-later
// UAPI set text ("key=value" lines) given to our WireGuard device: the
// profile's configuration and whatever a caller writes on the device's
// configuration interface. After any text the device must still describe
// itself, and a configuration it accepted must read back and apply again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <thread>

#include "fuzz/wg_doubles.h"
#include "lib/wireguard/crypto.h"
#include "lib/wireguard/device.h"
#include "lib/wireguard/device_impl.h"

using namespace quorval;
using namespace quorval::wireguard;

namespace {

Device& TheDevice() {
  static Device* dev = [] {
    crypto::Init();
    static fuzz::Outputs out;
    auto* d =
        new Device(std::make_unique<fuzz::FuzzTun>(out), std::make_unique<fuzz::FuzzBind>(out), Logger{});
    // The TUN device's up event brings the device up on its own routine; every input meets it up.
    while (!d->impl().up.load()) std::this_thread::yield();
    // Its routines end before LeakSanitizer's check at exit (see wg_device.cpp).
    std::atexit([] { TheDevice().Close(); });
    return d;
  }();
  return *dev;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Device& dev = TheDevice();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto set = dev.IpcSet(text);
  auto got = dev.IpcGet();
  if (!got || !got->ends_with("errno=0\n")) abort();
  if (set) {
    // The get text minus its status line is set text describing the same device.
    std::string again =
        "replace_peers=true\n" + got->substr(0, got->size() - std::string_view("errno=0\n").size());
    // Counters and times are read-only in set text.
    std::string settable;
    size_t at = 0;
    while (at < again.size()) {
      size_t nl = again.find('\n', at);
      std::string_view line(again.data() + at, nl - at);
      if (!line.starts_with("rx_bytes=") && !line.starts_with("tx_bytes=") &&
          !line.starts_with("last_handshake_time_sec=") && !line.starts_with("last_handshake_time_nsec=") &&
          !line.starts_with("protocol_version=")) {
        settable.append(line).push_back('\n');
      }
      at = nl + 1;
    }
    if (!dev.IpcSet(settable)) abort();
    auto after = dev.IpcGet();
    if (!after || *after != *got) abort();
  }
  // The next input starts without key or peers (the port stays: changing it reopens the transport).
  (void)dev.IpcSet(
      "private_key=0000000000000000000000000000000000000000000000000000000000000000\n"
      "fwmark=0\nreplace_peers=true\n");
  return 0;
}
