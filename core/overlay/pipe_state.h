// The node's packet pipe as the stack's pumps and its UDP sockets share it: the
// closing signal, the packet counters, the last error for diagnostics, and whether
// the way out has failed. UDP sockets write their datagrams straight from the
// sender's thread; the outbound pump writes what lwIP made (TCP, and UDP to our own
// address). Shared, so that a socket outliving its stack still finds it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/ygg/packet_pipe.h"

namespace quorval::overlay {

class PipeState {
 public:
  explicit PipeState(std::shared_ptr<ygg::PacketPipe> rw)
      : rw_(std::move(rw)), closing_(Context::WithCancel(Context::Background())) {}

  ygg::PacketPipe& pipe() { return *rw_; }
  const Context& closing() const { return closing_; }
  // Fires the closing signal: later pipe errors go unrecorded.
  void Close() { closing_.Cancel(); }

  // One whole packet out. The first failure is recorded and shuts the way out for
  // good, as a failed pump stops: false then, and for every later packet.
  bool Write(std::span<const uint8_t> packet);
  bool out_failed() const { return out_failed_.load(std::memory_order_relaxed); }

  void CountReceived() { received_.fetch_add(1, std::memory_order_relaxed); }
  void RememberError(std::string_view direction, const Error& err);
  // "packets in=%d out=%d; error=%s".
  std::string Diagnostics() const;

 private:
  std::shared_ptr<ygg::PacketPipe> rw_;
  Context closing_;
  std::atomic<uint64_t> received_{0};
  std::atomic<uint64_t> sent_{0};
  std::atomic<bool> out_failed_{false};
  mutable std::mutex errors_mu_;
  std::string last_error_;
};

}  // namespace quorval::overlay
