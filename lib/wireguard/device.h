// Our user-space WireGuard device: the published protocol (Noise_IKpsk2,
// cookies, timers, cryptokey routing) driven by UAPI text, on a TUN device
// and a transport supplied by the program.
#pragma once

#include <cstdarg>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/wireguard/bind.h"
#include "lib/wireguard/tun.h"

namespace quorval::wireguard {

// printf-style callbacks; either may be empty.
struct Logger {
  std::function<void(const char* format, va_list args)> verbose;
  std::function<void(const char* format, va_list args)> error;
};

class Clock;

// Knobs for tests; the defaults serve production.
struct DeviceOptions {
  // Monotonic and wall time for timers, ages and timestamps; empty: the system clocks.
  std::shared_ptr<Clock> clock;
  // Rekey-timeout jitter in nanoseconds, [0, 334 ms); empty: secure random.
  std::function<int64_t()> jitter;
};

class Device {
 public:
  // Never fails. Starts consuming the TUN device's events: kUp brings the device up.
  Device(std::unique_ptr<TunDevice> tun, std::unique_ptr<Bind> bind, Logger logger);
  Device(std::unique_ptr<TunDevice> tun, std::unique_ptr<Bind> bind, Logger logger, DeviceOptions options);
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
  // Test hook: the inside of the device.
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorval::wireguard
