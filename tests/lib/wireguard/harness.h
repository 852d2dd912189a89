// SPDX-License-Identifier: GPL-3.0-or-later
// Helpers shared by the device tests: keys as hex, waiting for conditions, and a
// device on in-memory doubles.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/wireguard/clock.h"
#include "lib/wireguard/crypto.h"
#include "lib/wireguard/device.h"
#include "tests/lib/wireguard/memory_net.h"

namespace quorval::wireguard::testing {

// Small helpers and a test node for driving a Device without a real TUN or socket. Node generates
// a key pair, builds in-memory tun and bind doubles, hands proxies over them to the device and
// collects the device's log lines under a mutex. Tests read device state as text through Get and
// UapiValue, write keys with HexKey, and wait for asynchronous effects with Eventually, for
// example on a logged line.
inline std::string HexKey(const crypto::Key& k) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t b : k) {
    // High nibble first, so byte 0xa3 becomes "a3", and leading zeros are kept: 0x05 gives "05".
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

// Polls `cond` until it holds or `timeout` passes.
inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One last check after the deadline catches a condition that came true during the final sleep,
  // and makes a zero timeout still test it once.
  return cond();
}

// Value of `key` in UAPI get text (the first occurrence), or "" when absent.
inline std::string UapiValue(const std::string& text, const std::string& key) {
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    // rfind from position 0 can match only at the line's start, and the added '=' keeps key "rx"
    // from matching "rx_bytes=5". A present but empty value also returns "".
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return "";
}

struct Node {
  std::shared_ptr<MemoryTun> tun;
  std::shared_ptr<MemoryBind> bind;
  std::unique_ptr<Device> dev;
  crypto::Key priv{}, pub{};
  std::string ip;  // the bind's address
  std::mutex log_mu;
  std::vector<std::string> errors;
  std::vector<std::string> verbose;

  int LoggedCount(const std::string& part) {
    std::lock_guard lock(log_mu);
    int n = 0;
    for (auto& line : verbose) {
      if (line.find(part) != std::string::npos) ++n;
    }
    return n;
  }
  bool Logged(const std::string& part) { return LoggedCount(part) > 0; }

  Node(
      std::shared_ptr<MemoryNetwork> net, const std::string& address, std::shared_ptr<Clock> clock,
      std::function<int64_t()> jitter = [] { return int64_t{0}; }, size_t batch = 1)
      : ip(address) {
    crypto::Init();
    // The keys are only stored here; the constructor does not configure the device with them, so
    // that is left to the test.
    crypto::GenerateKeypair(priv, pub);
    tun = std::make_shared<MemoryTun>(1420, false, batch);
    bind = std::make_shared<MemoryBind>(net, address);
    bind->SetBatch(batch);
    Logger log;
    // Both callbacks write into this Node, so it must stay at one address while the device lives.
    // vsnprintf cuts messages at 511 characters.
    log.error = [this](const char* fmt, va_list ap) {
      char buf[512];
      vsnprintf(buf, sizeof buf, fmt, ap);
      std::lock_guard lock(log_mu);
      errors.emplace_back(buf);
    };
    const bool print = getenv("QV_WG_VERBOSE") != nullptr;
    log.verbose = [this, address, print](const char* fmt, va_list ap) {
      char buf[512];
      vsnprintf(buf, sizeof buf, fmt, ap);
      if (print) fprintf(stderr, "[%s] %s\n", address.c_str(), buf);
      std::lock_guard lock(log_mu);
      verbose.emplace_back(buf);
    };
    DeviceOptions opts;
    opts.clock = std::move(clock);
    opts.jitter = std::move(jitter);
    dev = std::make_unique<Device>(std::make_unique<TunProxy>(tun), std::make_unique<BindProxy>(bind), log,
                                   opts);
  }

  // The device logs into members declared after it: stop it first.
  ~Node() {
    if (dev) dev->Close();
    dev.reset();
  }

  std::string Get() {
    auto r = dev->IpcGet();
    return r ? *r : std::string();
  }
  std::string Endpoint(uint16_t port) const { return ip + ":" + std::to_string(port); }
};

}  // namespace quorval::wireguard::testing
