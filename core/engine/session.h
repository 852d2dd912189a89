// SPDX-License-Identifier: GPL-3.0-or-later
// One tunnel: an overlay node started from the device's node seed and the
// profile's peers, and a WireGuard device whose packets come from the host's
// TUN file and whose UDP travels through that node.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/engine/events.h"
#include "core/engine/probe.h"
#include "core/engine/relink.h"
#include "core/engine/stats.h"
#include "core/overlay/node.h"
#include "core/profile/profile.h"
#include "core/rawtun/file.h"
#include "lib/base/context.h"
#include "core/rawtun/device.h"
#include "lib/base/error.h"
#include "lib/wireguard/device.h"

namespace quorval::overlay {
class Node;
}

namespace quorval::engine {

struct SessionOptions {
  // How Probe waits for the first handshake (tests shorten the deadline).
  ProbeTiming probe;
  // How the overlay node's links make their sockets (empty: socket(2)).
  ygg::SocketOpener open_socket;
};

class Session {
 public:
  // Checks the profile, decodes the 64-digit hexadecimal seed and starts the overlay
  // node, which peers from here on.
  static Result<std::unique_ptr<Session>> New(std::string_view seed_hex, const profile::Profile& profile,
                                              SessionOptions options = {});
  ~Session();  // Close()
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Attaches the TUN file and brings the WireGuard device up. The session owns the
  // file from this call on, also when the call fails or is refused.
  Status Start(rawtun::File tun);
  // last_handshake_time_sec, rx_bytes and tx_bytes of the device; empty without one.
  StatsMap Stats();
  // Where the WireGuard device dropped packets; zeros without a device.
  wireguard::DeviceStats DeviceDrops();
  // Where the overlay below the device dropped packets, so far.
  overlay::Node::Drops OverlayDrops();
  // What the TUN adapter's offloads did so far; zeros without a device.
  rawtun::Device::OffloadCounts TunOffloads();
  // Waits for the first handshake: at once, then every tick until the deadline or Close.
  Status Probe();
  // "Ygg IP: …\nWireGuard handshake=…; sent=… received=…\n<stack line>\n<device errors>".
  std::string Diagnostics();
  // Stops the device (and with it the TUN file) and the node; wakes a waiting Probe.
  // Idempotent, from any thread; waits for a Start in progress.
  void Close();

 private:
  Session(const profile::Profile& profile, std::unique_ptr<overlay::Node> node,
          std::shared_ptr<RelinkKeepalives> relink, SessionOptions options);
  Status Configure(wireguard::Device& device);
  void SendKeepalives();

  std::mutex mu_;  // guards wg_ and closed_; held through the whole of Start
  profile::Profile profile_;
  std::unique_ptr<overlay::Node> node_;
  // Shared with the node's link callback, which may run until the node has stopped.
  std::shared_ptr<RelinkKeepalives> relink_;
  std::shared_ptr<wireguard::Device> wg_;  // shared so Stats can use it without mu_
  rawtun::Device* adapter_ = nullptr;       // owned by wg_, guarded by mu_
  bool closed_ = false;
  // Shared with the device's error callback, which may outlive a Start that failed.
  std::shared_ptr<EventList> events_;
  Context life_;  // fired by Close
  SessionOptions options_;
};

}  // namespace quorval::engine
