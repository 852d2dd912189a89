// SPDX-License-Identifier: GPL-3.0-or-later
// How the socket of an outgoing link is made. A privileged caller hands the node an
// opener that gives each socket a routing mark, so the node's links choose their route
// (and their source address) outside a tunnel that may carry everything else, while
// the node itself needs no right to set marks.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "lib/base/context.h"
#include "lib/base/error.h"

namespace quorval::ygg {

// socket(2)'s arguments in, a descriptor of the caller's out.
using SocketOpener = std::function<Result<int>(int domain, int type, int protocol)>;

struct DialVia {
  std::string source_interface;  // SO_BINDTODEVICE; empty: any
  SocketOpener open_socket;      // empty: socket(2)
};

// getaddrinfo's answer, freed with it.
using AddressList = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

// The addresses of host:port for sockets of `type`. A listener's (passive) lookup takes an
// empty host as every local address and a numeric port only.
Result<AddressList> Resolve(const std::string& host, uint16_t port, int type, int protocol, bool passive);

// The addresses a link never dials: unspecified, multicast, other families.
bool UnusablePeerAddress(const sockaddr* sa);

// A socket for dialling an address of `domain`: non-blocking, close-on-exec, and bound to
// via.source_interface when one is named. The caller owns it.
Result<int> OpenDialSocket(int domain, int type, int protocol, const DialVia& via);

// One try at a resolved address with a fresh socket, which the try owns from then on: Ok once
// the carrier is built, else why this address failed (a closed error ends the dial at once).
using DialAttempt = std::function<Status(const sockaddr* addr, socklen_t len, int fd)>;

// Resolves host:port and tries each address a link may dial, in the resolver's order, with a
// socket of `type` made as `via` says, until one try succeeds; else the last failure.
Status DialEachAddress(const std::string& host, uint16_t port, int type, int protocol, const DialVia& via,
                       const Context& stop, const DialAttempt& attempt);

}  // namespace quorval::ygg
