#include "core/profile/profile.h"

namespace quorval::profile {

void WriteJSON(json::Writer& w, const Profile& p) {
  w.BeginObject();
  w.Key("version").Int(p.version);
  w.Key("id").String(p.id);
  w.Key("name").String(p.name);
  w.Key("server_ygg").String(p.server_ygg);
  w.Key("port").Int(p.port);
  w.Key("address").String(p.address);
  w.Key("server_address").String(p.server_address);
  w.Key("private_key").String(p.private_key);
  w.Key("server_public_key").String(p.server_public_key);
  w.Key("preshared_key").String(p.preshared_key);
  w.Key("dns").String(p.dns);
  w.Key("mtu").Int(p.mtu);
  w.Key("peers").StringList(p.peers);
  w.EndObject();
}

std::string ToJSON(const Profile& p) {
  json::Writer w;
  WriteJSON(w, p);
  return w.Take();
}

Status FromJSON(const json::Value& v, Profile& p, bool reject_unknown) {
  using json::KeyEquals;
  return json::ForEachMember(v, "Profile", [&](const std::string& key, const json::Value& val) -> Status {
    if (KeyEquals(key, "version")) return json::ReadInt(val, "Profile.version", p.version);
    if (KeyEquals(key, "id")) return json::ReadString(val, "Profile.id", p.id);
    if (KeyEquals(key, "name")) return json::ReadString(val, "Profile.name", p.name);
    if (KeyEquals(key, "server_ygg")) return json::ReadString(val, "Profile.server_ygg", p.server_ygg);
    if (KeyEquals(key, "port")) return json::ReadInt(val, "Profile.port", p.port);
    if (KeyEquals(key, "address")) return json::ReadString(val, "Profile.address", p.address);
    if (KeyEquals(key, "server_address")) return json::ReadString(val, "Profile.server_address", p.server_address);
    if (KeyEquals(key, "private_key")) return json::ReadString(val, "Profile.private_key", p.private_key);
    if (KeyEquals(key, "server_public_key"))
      return json::ReadString(val, "Profile.server_public_key", p.server_public_key);
    if (KeyEquals(key, "preshared_key")) return json::ReadString(val, "Profile.preshared_key", p.preshared_key);
    if (KeyEquals(key, "dns")) return json::ReadString(val, "Profile.dns", p.dns);
    if (KeyEquals(key, "mtu")) return json::ReadInt(val, "Profile.mtu", p.mtu);
    if (KeyEquals(key, "peers")) return json::ReadStringList(val, "Profile.peers", p.peers);
    if (reject_unknown) return Fail("json: unknown field in Profile");
    return Ok();
  });
}

}  // namespace quorval::profile
