// SPDX-License-Identifier: GPL-3.0-or-later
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

// Where the device dropped or refused packets, counted since it was made. The data
// path keeps no queue of its own between threads: a packet read from the TUN device
// is encrypted and handed to the transport on the reading thread (the transport
// pushes back when full), and a datagram is decrypted and written to the TUN
// device on the receiving thread. These are the places where packets still go.
struct DeviceStats {
  uint64_t tun_read_errors = 0;       // reads from the TUN device that failed
  uint64_t unroutable = 0;            // TUN packets with no peer for their destination
  uint64_t staged_overflow = 0;       // packets waiting for a session pushed out by newer ones
  uint64_t staged_flushed = 0;        // waiting packets discarded (handshake gave up, peer stopped)
  uint64_t send_errors = 0;           // datagrams the transport refused
  uint64_t receive_errors = 0;        // transport receive calls that failed
  uint64_t handshake_queue_full = 0;  // handshake messages dropped: the worker was behind
  uint64_t rejected = 0;              // transport data with no session, a bad tag or a replayed counter
  uint64_t disallowed_source = 0;     // decrypted packets from outside the peer's allowed IPs
  uint64_t tun_write_errors = 0;      // decrypted packets the TUN device refused

  uint64_t Total() const {
    return tun_read_errors + unroutable + staged_overflow + staged_flushed + send_errors + receive_errors +
           handshake_queue_full + rejected + disallowed_source + tun_write_errors;
  }
};

// One line for logs and diagnostics: "dropped 3 (tun-read 0, unroutable 1, …)".
std::string ToString(const DeviceStats& s);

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
  // A keepalive to every running peer that has a session, as after a roam: the path under
  // the device changed and the peers should learn where we are. Any thread.
  void SendKeepalives();
  // The drop counters; any thread, any time.
  DeviceStats Stats() const;

  struct Impl;
  // Test hook: the inside of the device.
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorval::wireguard
