// SPDX-License-Identifier: GPL-3.0-or-later
// One provisioning connection: the checked server form, and for a server given
// by its Yggdrasil address a throw-away overlay node to reach it. It serves one
// "fingerprint" or "install" and is closed after it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/profile/profile.h"
#include "core/provision/known_hosts.h"
#include "core/provision/request.h"
#include "core/provision/scripts.h"
#include "core/provision/ssh.h"
#include "core/provision/stream.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/json.h"

namespace quorval::overlay {
class Node;
}

namespace quorval::provision {

class Connection {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The server's host-key fingerprint ("SHA256:..."), read during the key
  // exchange; the connection ends before any authentication.
  Result<std::string> Fingerprint(const Context& ctx);

  // Connects again, accepting only the approved fingerprint, authenticates,
  // runs the installer as root and builds the new profile from its answer.
  // `progress` is called on the calling thread, once per stage.
  Result<profile::Profile> Install(const Context& ctx, std::string_view approved,
                                   const std::function<void(std::string_view)>& progress);

  // The server's host key and what the remembered keys say of it, without
  // authenticating; a key that differs from a remembered one is an error.
  struct KeyAnswer {
    HostKey key;
    KeyState state = KeyState::kNew;
  };
  Result<KeyAnswer> CheckHostKey(const Context& ctx);

  // A device registered on the server, as its installer lists it.
  struct Device {
    std::string id;
    std::string address;
    int64_t handshake = 0;  // Unix time of the latest handshake, 0 for none
    int64_t rx = 0;         // bytes the server received from it
    int64_t tx = 0;         // bytes the server sent it
  };
  // The server's devices and the removal of one, over a connection pinned
  // like Install's: the approved fingerprint, or with none a remembered key.
  Result<std::vector<Device>> Clients(const Context& ctx, std::string_view approved,
                                      const std::function<void(std::string_view)>& progress);
  Status Revoke(const Context& ctx, std::string_view approved, std::string_view device,
                const std::function<void(std::string_view)>& progress);

  // The remembered host keys that the connection checks and adds to.
  void UseKnownHosts(KnownHosts known) { known_ = std::move(known); }

  // Stops the overlay node, if any. Idempotent, any thread.
  void Close();

  // Internals, public for the tests of this package.
  // The authentication methods that the form allows, in the order they are offered.
  Result<std::vector<AuthMethod>> auth() const;
  // A TCP stream to the server: through the overlay node, or the host's network.
  Result<std::unique_ptr<Stream>> dial(const Context& ctx);
  // dial, then the SSH handshake with the given settings, bounded by the context
  // and by a time limit of its own.
  Result<std::unique_ptr<Client>> handshake(const Context& ctx, const ClientConfig& config);
  // "host:port", or "[host]:port" when host holds a colon.
  std::string address() const;
  bool overlay() const { return node_ != nullptr; }

 private:
  friend Result<std::unique_ptr<Connection>> New(const Request& form, const Scripts& scripts);
  Connection(const Request& form, const Scripts& scripts);

  // Host-key settings: the approved fingerprint (or, when allowed and none is
  // given, a remembered key) is the only one accepted; a changed key never is.
  // *seen receives the key and its state once the check has passed.
  std::function<Status(const HostKey&)> pin(std::string approved, bool remembered_is_enough,
                                            std::string_view mismatch, KeyAnswer* seen) const;
  // Adds an approved new key to the remembered ones once the server took the credentials.
  void remember(const KeyAnswer& seen) const;
  // An authenticated client, pinned as pin says. The context's end shuts its stream;
  // dropping it withdraws that and closes the client.
  struct PinnedLogin {
    std::unique_ptr<Client> client;
    Context::AfterHandle on_end;
    ~PinnedLogin();
  };
  Result<std::unique_ptr<PinnedLogin>> Login(const Context& ctx, std::string_view approved,
                                             bool remembered_is_enough, std::string_view mismatch,
                                             const std::function<void(std::string_view)>& progress);
  // Runs the installer with one request and gives its final answer.
  Result<json::Value> RunAction(const Context& ctx, std::string_view approved, std::string request,
                                const std::function<void(std::string_view)>& progress);

  std::mutex mu_;
  KnownHosts known_;
  const Request r_;
  const Scripts scripts_;
  std::unique_ptr<overlay::Node> node_;  // released by Close
  bool closed_ = false;
};

// Checks the form and, for a Yggdrasil host, starts an overlay node with a
// fresh identity. `scripts` are the installer and hook that Install carries.
Result<std::unique_ptr<Connection>> New(const Request& form, const Scripts& scripts = BuiltInScripts());

}  // namespace quorval::provision
