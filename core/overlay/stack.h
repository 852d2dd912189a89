// SPDX-License-Identifier: GPL-3.0-or-later
// The overlay packet stack: a user-space TCP/IP stack (lwIP) with one interface
// whose link is the node's packet pipe. It gives TCP connections and unconnected
// UDP sockets on the overlay address, counts the packets crossing the pipe and
// keeps the last pump error for diagnostics.
//
// lwIP is one instance per process: one Stack may be open at a time (a second one
// fails with "CreateNIC: ..."), and a new one may follow once the last is closed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "core/overlay/socket.h"
#include "lib/ygg/packet_pipe.h"

namespace quorval::overlay {

class OutboundQueue;
class Members;
class UdpPorts;
struct Netif;

class Stack {
 public:
  // Builds the stack on the pipe with the overlay address and starts both pumps.
  // On failure the pipe is closed too.
  static Result<std::unique_ptr<Stack>> New(std::shared_ptr<ygg::PacketPipe> rw, const IPv6Addr& ip);
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // TCP over IPv6 to "host:port" ("[v6]:port"); the host must be a numeric IP. The
  // network name is not looked at. ctx bounds the attempt.
  Result<std::unique_ptr<StreamConn>> Dial(const Context& ctx, std::string_view network,
                                           std::string_view address);
  // An unconnected UDP socket on the overlay address and the port (0: a free one).
  Result<std::unique_ptr<PacketSocket>> ListenUDP(uint16_t port);
  // "packets in=%d out=%d; error=%s".
  std::string Diagnostics() const;
  // Packets the stack dropped so far: outbound, its queue to the pipe was full;
  // inbound, a UDP socket's receive queue was.
  struct Drops {
    uint64_t outbound = 0;
    uint64_t udp_receive = 0;
  };
  Drops drops() const;
  // Stops the pumps, closes the pipe and every socket. Idempotent, any thread.
  void Close();

  const IPv6Addr& ip() const { return ip_; }

 private:
  Stack(std::shared_ptr<ygg::PacketPipe> rw, const IPv6Addr& ip);
  Status CreateNIC();
  Status AddProtocolAddress();
  // The two pumps and their error record keep the names the design gives them.
  // NOLINTBEGIN(readability-identifier-naming)
  void readPackets();
  void writePackets();
  void rememberError(std::string_view direction, const Error& err);
  // NOLINTEND(readability-identifier-naming)
  void CloseOnce();

  IPv6Addr ip_;
  std::shared_ptr<OutboundQueue> link_;
  Context ctx_;  // the closing signal, fired once by Close
  std::once_flag once_;
  std::shared_ptr<ygg::PacketPipe> rw_;
  std::atomic<uint64_t> received_{0};
  std::atomic<uint64_t> sent_{0};
  // NOLINTBEGIN(readability-identifier-naming): the design's names for the error record
  mutable std::mutex errorsMu_;
  std::string lastError_;
  // NOLINTEND(readability-identifier-naming)
  std::shared_ptr<UdpPorts> udp_ports_;  // bound UDP sockets, for datagrams that skip lwIP
  std::unique_ptr<Netif> nif_;
  std::unique_ptr<Members> members_;
  bool owner_ = false;  // holds the process's one lwIP interface slot
  std::thread reader_;
  std::thread writer_;
};

}  // namespace quorval::overlay
