// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/store/store.h"

#include "lib/base/hex.h"
#include "lib/base/random.h"

namespace quorval::store {

Store Fresh() {
  std::array<uint8_t, 32> seed;
  MustRandomBytes(seed);
  Store s;
  s.seed = HexEncode(seed);
  return s;
}

Status Store::Validate() const {
  if (auto raw = HexDecode(seed); !raw || raw->size() != 32) return Fail("повреждена идентичность Yggdrasil");
  if (size() > kMaxProfiles) return Fail("слишком много профилей");
  if (profiles) {
    for (const auto& p : *profiles) {
      if (auto st = p.Validate(); !st) return st;
    }
  }
  return Ok();
}

Status Store::Add(const profile::Profile& p) {
  if (auto st = p.Validate(); !st) return st;
  if (!profiles) profiles.emplace();
  auto& list = *profiles;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].id == p.id) {
      list[i] = p;
      selected = static_cast<int64_t>(i);
      return Ok();
    }
  }
  if (list.size() >= kMaxProfiles) return Fail("слишком много профилей");
  list.push_back(p);
  selected = static_cast<int64_t>(list.size() - 1);
  return Ok();
}

void WriteJSON(json::Writer& w, const Store& s) {
  w.BeginObject();
  w.Key("profiles");
  if (!s.profiles) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& p : *s.profiles) profile::WriteJSON(w, p);
    w.EndArray();
  }
  w.Key("selected").Int(s.selected);
  w.Key("seed").String(s.seed);
  w.EndObject();
}

std::string ToJSON(const Store& s) {
  json::Writer w;
  WriteJSON(w, s);
  return w.Take();
}

Status FromJSON(const json::Value& v, Store& s) {
  using json::KeyEquals;
  return json::ForEachMember(v, "Store", [&](const std::string& key, const json::Value& val) -> Status {
    if (KeyEquals(key, "selected")) return json::ReadInt(val, "Store.selected", s.selected);
    if (KeyEquals(key, "seed")) return json::ReadString(val, "Store.seed", s.seed);
    if (!KeyEquals(key, "profiles")) return Ok();
    if (val.kind == json::Value::Kind::kNull) {
      s.profiles.reset();
      return Ok();
    }
    if (val.kind != json::Value::Kind::kArray)
      return std::unexpected(json::TypeError(val, "Store.profiles", "[]Profile"));
    std::vector<profile::Profile> list(val.items.size());
    for (size_t i = 0; i < list.size(); ++i) {
      if (auto st = profile::FromJSON(val.items[i], list[i]); !st) return st;
    }
    s.profiles = std::move(list);
    return Ok();
  });
}

}  // namespace quorval::store
