// Contract sketch of the overlay node (implementation in this folder).
// NewNode starts an embedded Yggdrasil node from a seed and a peer list and
// puts the user-space IP stack on its packet pipe.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"

namespace quorval::overlay {

// A connected stream over the overlay, with a real file descriptor (socket-pair bridge)
// for code that needs one. Closing it ends the overlay connection.
class StreamConn {
 public:
  virtual ~StreamConn() = default;
  virtual int fd() const = 0;  // the local end; owned by the connection
  virtual void Close() = 0;
};

// An unconnected UDP socket on the overlay address.
class PacketSocket {
 public:
  struct Addr {
    std::array<uint8_t, 16> ip{};  // IPv6; an IPv4 source in its IPv4-mapped form
    bool v4 = false;
    uint16_t port = 0;
  };
  virtual ~PacketSocket() = default;
  virtual Result<size_t> ReadFrom(std::span<uint8_t> buf, Addr& from) = 0;  // blocking
  virtual Status WriteTo(std::span<const uint8_t> datagram, const Addr& to) = 0;
  virtual Addr LocalAddr() const = 0;
  virtual Status Close() = 0;  // wakes a blocked ReadFrom with a kClosed error
};

class Stack;

class Node {
 public:
  // seed: empty (a fresh random identity) or exactly 32 bytes.
  static Result<std::unique_ptr<Node>> NewNode(std::span<const uint8_t> seed,
                                               const std::vector<std::string>& peers);
  ~Node();
  Result<std::unique_ptr<PacketSocket>> ListenUDP(uint16_t port);
  Result<std::unique_ptr<StreamConn>> Dial(const Context& ctx, std::string_view network,
                                           std::string_view address);
  std::string Diagnostics() const;
  void Close();
  const std::array<uint8_t, 16>& ip() const;

 private:
  Node() = default;
  std::unique_ptr<Stack> stack_;
  std::array<uint8_t, 16> ip_{};
};

}  // namespace quorval::overlay
