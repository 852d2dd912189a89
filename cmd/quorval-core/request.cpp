// SPDX-License-Identifier: GPL-3.0-or-later
#include "cmd/quorval-core/request.h"

namespace quorval::core {

Status FromJSON(const json::Value& v, ServerForm& f) {
  using json::KeyEquals;
  return json::ForEachMember(v, "Request.server", [&](const std::string& key, const json::Value& val) -> Status {
    if (KeyEquals(key, "host")) return json::ReadString(val, "server.host", f.host);
    if (KeyEquals(key, "port")) return json::ReadInt(val, "server.port", f.port);
    if (KeyEquals(key, "user")) return json::ReadString(val, "server.user", f.user);
    if (KeyEquals(key, "password")) return json::ReadString(val, "server.password", f.password);
    if (KeyEquals(key, "private_key")) return json::ReadString(val, "server.private_key", f.private_key);
    if (KeyEquals(key, "key_password")) return json::ReadString(val, "server.key_password", f.key_password);
    if (KeyEquals(key, "sudo_password")) return json::ReadString(val, "server.sudo_password", f.sudo_password);
    if (KeyEquals(key, "host_key")) return json::ReadString(val, "server.host_key", f.host_key);
    if (KeyEquals(key, "name")) return json::ReadString(val, "server.name", f.name);
    if (KeyEquals(key, "peers")) return json::ReadStringList(val, "server.peers", f.peers);
    return Ok();
  });
}

Result<Request> DecodeRequest(std::string_view line) {
  auto value = json::Parse(line);
  if (!value) return std::unexpected(value.error());
  Request r;
  using json::KeyEquals;
  auto st = json::ForEachMember(*value, "Request", [&](const std::string& key, const json::Value& val) -> Status {
    if (KeyEquals(key, "id")) return json::ReadInt(val, "Request.id", r.id);
    if (KeyEquals(key, "op")) return json::ReadString(val, "Request.op", r.op);
    if (KeyEquals(key, "index")) return json::ReadInt(val, "Request.index", r.index);
    if (KeyEquals(key, "link")) return json::ReadString(val, "Request.link", r.link);
    if (KeyEquals(key, "approved")) return json::ReadString(val, "Request.approved", r.approved);
    if (KeyEquals(key, "device")) return json::ReadString(val, "Request.device", r.device);
    if (KeyEquals(key, "server")) return FromJSON(val, r.server);
    return Ok();
  });
  json::WipeValue(*value);
  if (!st) return std::unexpected(st.error());
  return r;
}

}  // namespace quorval::core
