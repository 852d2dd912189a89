// SPDX-License-Identifier: GPL-3.0-or-later
// The privileged run's side of the engine process: starts it as the engine user,
// makes and marks the link sockets it asks for, and follows its phases.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/profile/profile.h"
#include "core/vpn/channel.h"
#include "core/vpn/confine.h"
#include "lib/base/context.h"
#include "lib/base/error.h"

namespace quorval::vpn {

class EngineProcess {
 public:
  // Starts "<this program> --vpn-engine" as `user`; it waits for Start.
  static Result<std::unique_ptr<EngineProcess>> Spawn(const EngineUser& user);
  ~EngineProcess();  // Stop()
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Hands over the profile (peers pinned), the seed and a copy of the TUN file.
  Status Start(const profile::Profile& profile, const std::string& seed, int tun_fd);
  // Waits for the phase ("started", "probed") and returns its diagnostics; the
  // engine's own error when it failed, a text naming how it ended when it died,
  // the context's error when ctx ended first.
  Result<std::string> WaitPhase(const Context& ctx, const std::string& phase);
  // Fresh diagnostics from the engine.
  Result<std::string> Diagnostics(const Context& ctx);
  // Waits until the engine ends on its own (its error text), ctx ends or the timeout
  // passes (nullopt for both).
  std::optional<std::string> WaitEnd(const Context& ctx, Context::Clock::duration timeout);
  // Asks the engine to stop and returns at once.
  void RequestStop();
  // Asks the engine to stop, waits a little, then kills it; reaps it. Idempotent.
  void Stop();

 private:
  EngineProcess() = default;
  void Listen();
  void ServeSocket(const ChannelMessage& m);
  void Reap();
  void Kill();
  std::string DeathText() const;  // REQUIRES mu_, reaped_

  int ch_ = -1;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::thread listener_;
  std::mutex mu_;
  std::condition_variable cv_;
  int phase_ = 0;                       // the furthest phase the engine reported
  std::string phase_text_;              // its diagnostics
  std::optional<std::string> failure_;  // the engine's own error text
  std::optional<std::string> diagnostics_;
  bool ended_ = false;     // its channel closed
  bool stopping_ = false;  // we asked it to stop
  bool reaped_ = false;
  int wait_status_ = 0;
};

}  // namespace quorval::vpn
