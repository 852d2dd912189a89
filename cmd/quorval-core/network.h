// SPDX-License-Identifier: GPL-3.0-or-later
// The parts of quorval-core that stand on the network libraries (SSH, the
// overlay node with its TLS and QUIC links, lwIP, seccomp): the
// server operations of the control service and the tunnel modes. The program
// loads them from its private module on first use, so that the control
// service starts and answers "list" without mapping any of those libraries;
// tests link them in.
#pragma once

#include <functional>
#include <string_view>

#include "cmd/quorval-core/request.h"
#include "core/profile/profile.h"
#include "core/provision/scripts.h"
#include "core/store/store.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/json.h"

namespace quorval::core {

using Progress = std::function<void(std::string_view)>;

// One server operation as the dispatcher hands it over.
struct ServerCall {
  const Request& request;
  const Context& service;             // the parent of the operation's time limit
  const provision::Scripts* scripts;  // null: the scripts built into the module
  const Progress& progress;           // one "progress" event
};

// The first member stays first: it tells a program and a module of different builds apart.
struct NetworkOps {
  const char* build;
  Status (*fingerprint)(const ServerCall& call, json::Writer& data);
  Result<profile::Profile> (*install)(const ServerCall& call);  // the new profile, not yet stored
  Status (*host_key)(const ServerCall& call, json::Writer& data);
  Status (*clients)(const ServerCall& call, const store::Store& store, json::Writer& data);
  Status (*revoke)(const ServerCall& call);
  // The modes of the command line; each returns the exit status and writes its own error event.
  int (*vpn_mode)();
  int (*engine_mode)(int channel);
  int (*recover_mode)();
};

// The operations, loaded (once) or linked in; a module that cannot be loaded is an error.
Result<const NetworkOps*> Network();

}  // namespace quorval::core
