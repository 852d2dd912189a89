// SPDX-License-Identifier: GPL-3.0-or-later
// After the overlay under the tunnel links again (a peer restarted, the network came back),
// the server may not find the way back to us on its own: its overlay session with us is
// gone, and a WireGuard server that remembers the interface it last answered on sends into
// one that no longer exists. Keepalives from our side, as WireGuard sends after a roam,
// set both right: the first ones make the overlay session anew, a later one reaches the
// server's WireGuard, which learns where we are again. They are spread over some seconds
// because we cannot see when the far end is ready. Without them a download waits
// for us to send something — a TCP receiver sends nothing while nothing arrives.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace quorval::engine {

class RelinkKeepalives {
 public:
  using Clock = std::chrono::steady_clock;
  // When the keepalives go out after a new link, counted from that link.
  static constexpr std::chrono::milliseconds kSchedule[] = {
      std::chrono::milliseconds(0),    std::chrono::milliseconds(250),  std::chrono::milliseconds(500),
      std::chrono::milliseconds(1000), std::chrono::milliseconds(1500), std::chrono::milliseconds(2000),
      std::chrono::milliseconds(3000), std::chrono::milliseconds(5000), std::chrono::milliseconds(8000)};

  RelinkKeepalives() = default;
  ~RelinkKeepalives();  // Stop()
  RelinkKeepalives(const RelinkKeepalives&) = delete;
  RelinkKeepalives& operator=(const RelinkKeepalives&) = delete;

  // Starts the thread that calls `send` on the schedule after each Relinked. Once.
  void Start(std::function<void()> send);
  // A link came up: the schedule starts again from now. Any thread; never blocks on `send`.
  void Relinked();
  // Ends the thread; no `send` runs after it returns. Idempotent, any thread but the sender's.
  void Stop();

 private:
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> send_;
  std::optional<Clock::time_point> linked_;  // the last Relinked not fully served yet
  size_t next_ = 0;                          // the schedule's next step for linked_
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace quorval::engine
