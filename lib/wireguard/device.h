// Our user-space WireGuard device: the published protocol (Noise_IKpsk2,
// cookies, timers, cryptokey routing) driven by UAPI text, on a TUN device
// and a transport supplied by the program.
#pragma once

#include <cstdarg>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "lib/wireguard/bind.h"
#include "lib/wireguard/tun.h"

namespace quorval::wireguard {

// printf-style callbacks; either may be empty.
struct Logger {
  std::function<void(const char* format, va_list args)> verbose;
  std::function<void(const char* format, va_list args)> error;
};

class Device {
 public:
  // Never fails. Starts consuming the TUN device's events: kUp brings the device up.
  Device(std::unique_ptr<TunDevice> tun, std::unique_ptr<Bind> bind, Logger logger);
  ~Device();  // Close()
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Applies UAPI set text ("key=value\n" lines). A bad line is an error naming its key.
  Status IpcSet(std::string_view uapi);
  // UAPI get text, as wireguard-go gives it (ends with "errno=0\n").
  Result<std::string> IpcGet();
  // Opens the transport on the configured listen port (0 when none) and starts the peers.
  Status Up();
  // Stops everything; closes the transport and the TUN device. Idempotent, any thread.
  void Close();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorval::wireguard
