// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/provision/connection.h"

#include <chrono>

#include "core/overlay/node.h"
#include "core/provision/exchange.h"
#include "lib/base/ip.h"

namespace quorval::provision {
namespace {

using namespace std::chrono_literals;

constexpr auto kDialAttempt = 5s;
constexpr auto kDialPause = 1s;
constexpr auto kHandshakeLimit = 30s;
constexpr std::string_view kProbeDone = "host key probe complete";

bool IsYggdrasil(const std::string& host) {
  auto ip = ParseAddr(host);
  return ip && ip->Is6() && ip->zone.empty() && (ip->bytes[0] & 0xfe) == 0x02;
}

}  // namespace

Result<std::unique_ptr<Connection>> New(const Request& form, const Scripts& scripts) {
  if (auto st = form.Validate(); !st) return std::unexpected(st.error());
  std::unique_ptr<Connection> c(new Connection(form, scripts));
  if (IsYggdrasil(form.host)) {
    // A fresh identity each time: provisioning must not reveal the desktop's node.
    auto node = overlay::Node::NewNode({}, *form.peers);
    if (!node) return std::unexpected(node.error());
    c->node_ = std::move(*node);
  }
  return c;
}

Connection::Connection(const Request& form, const Scripts& scripts) : r_(form), scripts_(scripts) {}

Connection::~Connection() { Close(); }

void Connection::Close() {
  overlay::Node* node = nullptr;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    node = node_.get();
  }
  // The node object itself stays until the connection goes, so a dial racing
  // this call fails cleanly instead of using freed memory.
  if (node) node->Close();
}

std::string Connection::address() const {
  std::string port = std::to_string(r_.port);
  if (r_.host.find(':') != std::string::npos) return "[" + r_.host + "]:" + port;
  return r_.host + ":" + port;
}

Result<std::unique_ptr<Stream>> Connection::dial(const Context& ctx) {
  if (!node_) return DialTCP(ctx, r_.host, static_cast<int>(r_.port));
  // The first peering may take a while: keep trying until the caller's limit.
  for (;;) {
    auto attempt = Context::WithTimeout(ctx, kDialAttempt);
    auto conn = node_->Dial(attempt, "tcp", address());
    attempt.Cancel();
    if (conn) {
      std::shared_ptr<overlay::StreamConn> carrier(std::move(*conn));
      int fd = carrier->ReleaseFd();
      if (fd < 0) return Fail(Error::Closed());
      return std::make_unique<Stream>(fd, [carrier] { carrier->Close(); });
    }
    if (ctx.WaitFor(kDialPause)) return Fail(*ctx.Err());
  }
}

Result<std::unique_ptr<Client>> Connection::handshake(const Context& ctx, const ClientConfig& config) {
  auto dialled = dial(ctx);
  if (!dialled) return std::unexpected(dialled.error());
  std::shared_ptr<Stream> stream(std::move(*dialled));
  // The whole handshake has one limit: when it or the caller's context ends,
  // the stream is shut down, which ends whatever libssh is waiting for.
  Context limited = Context::WithTimeout(ctx, kHandshakeLimit);
  auto on_end = limited.AfterFunc([stream] { stream->Shutdown(); });
  std::chrono::milliseconds limit = kHandshakeLimit;
  if (auto deadline = limited.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Context::Clock::now());
    limit = std::max(std::min(limit, left), std::chrono::milliseconds(1));
  }
  auto client = Client::Handshake(stream, r_.host, static_cast<int>(r_.port), config, limit);
  bool intact = on_end.Stop();
  limited.Cancel();
  if (client && !intact) {
    // The limit struck just as the handshake ended: the stream is gone.
    (*client)->Close();
    return Fail(ctx.Err().value_or(Error::DeadlineExceeded()));
  }
  if (!client) {
    stream->Close();
    return std::unexpected(client.error());
  }
  return client;
}

Result<std::string> Connection::Fingerprint(const Context& ctx) {
  std::string seen;
  ClientConfig config;
  config.user = r_.user;
  config.host_key = [&seen](const std::string& fingerprint) -> Status {
    seen = fingerprint;
    return Fail(std::string(kProbeDone));
  };
  auto client = handshake(ctx, config);
  if (client) (*client)->Close();
  if (!seen.empty()) return seen;
  if (!client) return Fail(Error::Wrap("SSH проверка сервера: ", client.error()));
  return Fail("сервер не прислал SSH ключ");
}

Result<std::vector<AuthMethod>> Connection::auth() const {
  std::vector<AuthMethod> methods;
  if (!r_.private_key.empty()) {
    auto key = PrivateKey::Parse(r_.private_key, r_.key_password);
    if (!key) return std::unexpected(key.error());
    AuthMethod m;
    m.kind = AuthMethod::Kind::kPublicKey;
    m.key = std::move(*key);
    methods.push_back(std::move(m));
    return methods;  // a password given as well is not offered
  }
  if (!r_.password.empty()) {
    AuthMethod pw;
    pw.kind = AuthMethod::Kind::kPassword;
    pw.password = r_.password;
    AuthMethod kbd;
    kbd.kind = AuthMethod::Kind::kKeyboardInteractive;
    kbd.password = r_.password;
    kbd.answer = AnswerChallenge;
    methods.push_back(std::move(pw));
    methods.push_back(std::move(kbd));
    return methods;
  }
  return Fail("нужен пароль SSH или приватный ключ");
}

}  // namespace quorval::provision
