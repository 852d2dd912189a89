// SPDX-License-Identifier: GPL-3.0-or-later
// The dispatcher of the control service: owns the in-memory store and answers
// one request line at a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cmd/quorval-core/network.h"
#include "cmd/quorval-core/request.h"
#include "core/provision/scripts.h"
#include "core/store/store.h"
#include "lib/base/context.h"

namespace quorval::core {

class Dispatcher {
 public:
  // service: the parent of the time limits of long requests; cancelled at the end of input.
  // scripts: the installer and hook that "install" carries to the server; none: the built-in ones.
  Dispatcher(store::Store s, Context service, std::optional<provision::Scripts> scripts = std::nullopt)
      : store_(std::move(s)), service_(std::move(service)), scripts_(std::move(scripts)) {}

  // The answer line (without "\n") to one request line.
  std::string Handle(std::string_view line);

  const store::Store& state() const { return store_; }

 private:
  // Each operation writes its data (one JSON value) and returns its error, if any.
  Status List(json::Writer& data);
  Status Delete(const Request& r, json::Writer& data);
  Status Vpn(const Request& r, json::Writer& data);
  Status Export(const Request& r, json::Writer& data);
  Status Import(const Request& r, json::Writer& data);
  Status Fingerprint(const Request& r, json::Writer& data);
  Status Install(const Request& r, json::Writer& data);
  Status HostKey(const Request& r, json::Writer& data);
  Status Clients(const Request& r, json::Writer& data);
  Status Revoke(const Request& r, json::Writer& data);

  ServerCall Call(const Request& r) const;
  bool InRange(int64_t index) const { return index >= 0 && static_cast<uint64_t>(index) < store_.size(); }

  store::Store store_;
  Context service_;
  std::optional<provision::Scripts> scripts_;
};

}  // namespace quorval::core
