// SPDX-License-Identifier: GPL-3.0-or-later
// The pinned SSH login that installation and the device actions share: the host key
// checked against the approved and the remembered keys before any credential is sent.
#include "core/provision/connection.h"

namespace quorval::provision {
namespace {

constexpr std::string_view kApprove = "подтвердите отпечаток SSH сервера";

}  // namespace

std::function<Status(const HostKey&)> Connection::pin(std::string approved, bool remembered_is_enough,
                                                      std::string_view mismatch, KeyAnswer* seen) const {
  return [this, approved = std::move(approved), remembered_is_enough, mismatch = std::string(mismatch),
          seen](const HostKey& key) -> Status {
    std::string file;
    KeyState state = known_.Check(r_.host, r_.port, key, &file);
    if (state == KeyState::kChanged) return Fail(ChangedKeyMessage(r_.host, r_.port, file));
    if (!approved.empty()) {
      if (key.fingerprint != approved) return Fail(mismatch);
    } else if (!remembered_is_enough || state == KeyState::kNew) {
      return Fail(std::string(kApprove));
    }
    *seen = KeyAnswer{key, state};
    return Ok();
  };
}

void Connection::remember(const KeyAnswer& seen) const {
  // A failure to write the file only means the question is asked again next time.
  if (seen.state == KeyState::kNew && !seen.key.blob.empty())
    (void)known_.Remember(r_.host, r_.port, seen.key);
}

Connection::PinnedLogin::~PinnedLogin() {
  on_end.Stop();
  if (client) client->Close();
}

Result<std::unique_ptr<Connection::PinnedLogin>> Connection::Login(
    const Context& ctx, std::string_view approved, bool remembered_is_enough, std::string_view mismatch,
    const std::function<void(std::string_view)>& progress) {
  auto methods = auth();
  if (!methods) return std::unexpected(methods.error());

  ClientConfig config;
  config.user = r_.user;
  config.methods = std::move(*methods);
  // Checked before authentication starts, so no credential reaches a server with another key.
  KeyAnswer seen;
  config.host_key_seen = pin(std::string(approved), remembered_is_enough, mismatch, &seen);

  progress("SSH: подключение и аутентификация…");
  auto connected = handshake(ctx, config);
  if (!connected) return Fail(Error::Wrap("SSH: ", connected.error()));
  remember(seen);
  auto login = std::make_unique<PinnedLogin>();
  login->client = std::move(*connected);
  login->on_end = ctx.AfterFunc([stream = login->client->stream()] { stream->Shutdown(); });
  return login;
}

}  // namespace quorval::provision
