// SPDX-License-Identifier: GPL-3.0-or-later
// The overlay node: an embedded Yggdrasil node started from a seed and a peer
// list, with the packet stack on its packet pipe. NewNode returns it running;
// Close is the one way to stop it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/overlay/socket.h"
#include "core/overlay/stack.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/ygg/link/dial_socket.h"

namespace quorval::ygg {
class Core;
}

namespace quorval::overlay {

struct NodeOptions {
  ygg::SocketOpener open_socket;     // how the links make their sockets (empty: socket(2))
  std::function<void()> on_link_up;  // after each completed link handshake; must not block
};

class Node {
 public:
  static constexpr size_t kSeedSize = 32;

  // A random seed whose public key begins with 0xff. The tree's root is the smallest key
  // that can be reached, so a passing node with such a key (one that provisions or lists a
  // server's devices) never becomes the root of a private server's tree: taking it would
  // move every connected desktop's coordinates, and the routes to them would go stale for a
  // while — the tunnels its own link may be riding on among them.
  static Result<std::array<uint8_t, kSeedSize>> FreshSeed();

  // seed: empty (a fresh random identity, see FreshSeed) or exactly 32 bytes; peers: 1 to
  // 16 peer URIs.
  static Result<std::unique_ptr<Node>> NewNode(std::span<const uint8_t> seed,
                                               const std::vector<std::string>& peers,
                                               NodeOptions options = {});
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // An unconnected UDP socket on interface 1 at the overlay address.
  Result<std::unique_ptr<PacketSocket>> ListenUDP(uint16_t port);
  Result<std::unique_ptr<StreamConn>> Dial(const Context& ctx, std::string_view network,
                                           std::string_view address);
  std::string Diagnostics() const;
  // Packets dropped at the overlay's own queues so far, node and stack.
  struct Drops {
    uint64_t link_send = 0;     // a link's send queue was over its limit
    uint64_t node_receive = 0;  // received payloads waited too long for the stack's reader
    uint64_t stack_out = 0;     // the stack's queue to the node was full
    uint64_t udp_receive = 0;   // a UDP socket's receive queue was full
  };
  Drops drops() const;
  // Closes the pipe (stopping the Yggdrasil node) and the stack. Idempotent.
  void Close();

  // The overlay address, inside 200::/7.
  const IPv6Addr& ip() const { return ip_; }
  // The running Yggdrasil node, for status views.
  ygg::Core& core() const { return *core_; }

 private:
  Node(std::unique_ptr<Stack> stack, std::unique_ptr<ygg::Core> core, const IPv6Addr& ip);
  std::unique_ptr<Stack> stack_;
  std::unique_ptr<ygg::Core> core_;
  const IPv6Addr ip_;
};

}  // namespace quorval::overlay
