// SPDX-License-Identifier: GPL-3.0-or-later
// The host-key check against the remembered keys, and the installer's device
// actions (list, revoke) over a pinned connection.

#include "core/provision/connection.h"
#include "core/provision/exchange.h"
#include "core/provision/remote_run.h"
#include "lib/base/defer.h"
#include "lib/base/wipe.h"

namespace quorval::provision {
namespace {

constexpr size_t kMaxApproved = 128;
constexpr std::string_view kApprove = "подтвердите отпечаток SSH сервера";
constexpr std::string_view kMismatch = "SSH ключ сервера изменился; подключение отклонено";
constexpr std::string_view kProbeDone = "host key probe complete";
constexpr std::string_view kNotFinished =
    "команда на сервере не завершилась; проверьте sudo/root и наличие Python 3 на сервере";

}  // namespace

Result<Connection::KeyAnswer> Connection::CheckHostKey(const Context& ctx) {
  KeyAnswer answer;
  std::optional<Error> refused;
  ClientConfig config;
  config.user = r_.user;
  config.host_key_seen = [&](const HostKey& key) -> Status {
    std::string file;
    answer.key = key;
    answer.state = known_.Check(r_.host, r_.port, key, &file);
    if (answer.state == KeyState::kChanged) refused = Error(ChangedKeyMessage(r_.host, r_.port, file));
    // Either way the handshake ends here, before any authentication.
    return Fail(std::string(kProbeDone));
  };
  auto client = handshake(ctx, config);
  if (client) (*client)->Close();
  if (refused) return Fail(*refused);
  if (!answer.key.fingerprint.empty()) return answer;
  if (!client) return Fail(Error::Wrap("SSH проверка сервера: ", client.error()));
  return Fail("сервер не прислал SSH ключ");
}

Result<json::Value> Connection::RunAction(const Context& ctx, std::string_view approved, std::string request,
                                          const std::function<void(std::string_view)>& progress) {
  Defer wipe_request{[&] { Wipe(request); }};
  if (!approved.empty() && (!approved.starts_with("SHA256:") || approved.size() > kMaxApproved))
    return Fail(std::string(kApprove));
  auto login = Login(ctx, approved, true, kMismatch, progress);
  if (!login) return std::unexpected(login.error());

  RemoteCommand remote = BuildCommand(r_, scripts_.installer, request);
  OutputReader reader(progress);
  if (auto st = RunRemote(ctx, *(*login)->client, remote, reader, kNotFinished); !st)
    return std::unexpected(st.error());
  if (!reader.answer()) return Fail(std::string(kBadAnswer));
  return *reader.answer();
}

Result<std::vector<Connection::Device>> Connection::Clients(
    const Context& ctx, std::string_view approved, const std::function<void(std::string_view)>& progress) {
  json::Writer w;
  w.BeginObject().Key("action").String("clients").EndObject();
  auto answer = RunAction(ctx, approved, w.Take(), progress);
  if (!answer) return std::unexpected(answer.error());
  std::vector<Device> devices;
  bool listed = false;
  using json::KeyEquals;
  auto st =
      json::ForEachMember(*answer, "answer", [&](const std::string& key, const json::Value& v) -> Status {
        if (!KeyEquals(key, "clients")) return Ok();
        if (v.kind != json::Value::Kind::kArray) return Fail(std::string(kBadAnswer));
        listed = true;
        for (const auto& item : v.items) {
          Device d;
          auto one =
              json::ForEachMember(item, "client", [&](const std::string& k, const json::Value& f) -> Status {
                if (KeyEquals(k, "id")) return json::ReadString(f, "id", d.id);
                if (KeyEquals(k, "address")) return json::ReadString(f, "address", d.address);
                if (KeyEquals(k, "handshake")) return json::ReadInt(f, "handshake", d.handshake);
                if (KeyEquals(k, "rx")) return json::ReadInt(f, "rx", d.rx);
                if (KeyEquals(k, "tx")) return json::ReadInt(f, "tx", d.tx);
                return Ok();
              });
          if (!one || d.id.empty()) return Fail(std::string(kBadAnswer));
          devices.push_back(std::move(d));
        }
        return Ok();
      });
  if (!st || !listed) return Fail(std::string(kBadAnswer));
  return devices;
}

Status Connection::Revoke(const Context& ctx, std::string_view approved, std::string_view device,
                          const std::function<void(std::string_view)>& progress) {
  json::Writer w;
  w.BeginObject().Key("action").String("revoke").Key("id").String(device).EndObject();
  auto answer = RunAction(ctx, approved, w.Take(), progress);
  if (!answer) return std::unexpected(answer.error());
  std::string revoked;
  auto st =
      json::ForEachMember(*answer, "answer", [&](const std::string& key, const json::Value& v) -> Status {
        if (json::KeyEquals(key, "revoked")) return json::ReadString(v, "revoked", revoked);
        return Ok();
      });
  if (!st || revoked != device) return Fail(std::string(kBadAnswer));
  return Ok();
}

}  // namespace quorval::provision
