// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/profile/profile.h"

namespace quorval::profile {
namespace {

// Every field of the profile's JSON, in the order it is written: the one place that names
// its keys. Calls visit(key, member) for each, on a const or a mutable profile.
template <typename P, typename Visit>
void ForEachField(P& p, Visit&& visit) {
  visit("version", p.version);
  visit("id", p.id);
  visit("name", p.name);
  visit("server_ygg", p.server_ygg);
  visit("port", p.port);
  visit("address", p.address);
  visit("server_address", p.server_address);
  visit("private_key", p.private_key);
  visit("server_public_key", p.server_public_key);
  visit("preshared_key", p.preshared_key);
  visit("dns", p.dns);
  visit("mtu", p.mtu);
  visit("peers", p.peers);
}

void WriteValue(json::Writer& w, int64_t v) { w.Int(v); }
void WriteValue(json::Writer& w, const std::string& v) { w.String(v); }
void WriteValue(json::Writer& w, const std::optional<std::vector<std::string>>& v) { w.StringList(v); }

Status ReadValue(const json::Value& v, std::string_view field, int64_t& out) {
  return json::ReadInt(v, field, out);
}
Status ReadValue(const json::Value& v, std::string_view field, std::string& out) {
  return json::ReadString(v, field, out);
}
Status ReadValue(const json::Value& v, std::string_view field, std::optional<std::vector<std::string>>& out) {
  return json::ReadStringList(v, field, out);
}

}  // namespace

void WriteJSON(json::Writer& w, const Profile& p) {
  w.BeginObject();
  ForEachField(p, [&](std::string_view key, const auto& value) {
    w.Key(key);
    WriteValue(w, value);
  });
  w.EndObject();
}

std::string ToJSON(const Profile& p) {
  json::Writer w;
  WriteJSON(w, p);
  return w.Take();
}

Status FromJSON(const json::Value& v, Profile& p, bool reject_unknown) {
  return json::ForEachMember(v, "Profile", [&](const std::string& key, const json::Value& val) -> Status {
    std::optional<Status> read;
    ForEachField(p, [&](std::string_view name, auto& field) {
      if (!read && json::KeyEquals(key, name)) read = ReadValue(val, "Profile." + std::string(name), field);
    });
    if (read) return *read;
    if (reject_unknown) return Fail("json: unknown field in Profile");
    return Ok();
  });
}

}  // namespace quorval::profile
