// SPDX-License-Identifier: GPL-3.0-or-later
// The JSON dialect every outside text goes through (control requests, share
// links, the store): parsing any bytes, binding to the records, and writing
// back. A value that parses must survive being written and parsed again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/profile/profile.h"
#include "core/store/store.h"
#include "lib/base/json.h"

using namespace quorval;

namespace {

void Write(json::Writer& w, const json::Value& v) {
  switch (v.kind) {
    case json::Value::Kind::kNull:
      w.Null();
      break;
    case json::Value::Kind::kBool:
      w.Bool(v.boolean);
      break;
    case json::Value::Kind::kNumber:
      w.Raw(v.text);
      break;
    case json::Value::Kind::kString:
      w.String(v.text);
      break;
    case json::Value::Kind::kArray:
      w.BeginArray();
      for (const auto& item : v.items) Write(w, item);
      w.EndArray();
      break;
    case json::Value::Kind::kObject:
      w.BeginObject();
      for (const auto& [key, val] : v.members) {
        w.Key(key);
        Write(w, val);
      }
      w.EndObject();
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t used = 0;
  auto one = json::ParseOne(text, &used);
  if (one && used > size) abort();

  auto value = json::Parse(text);
  if (!value) return 0;

  profile::Profile p;
  (void)profile::FromJSON(*value, p, true);
  store::Store s;
  (void)store::FromJSON(*value, s);

  // What we write must parse again; after one round (which replaces invalid
  // UTF-8) writing is stable.
  json::Writer first;
  Write(first, *value);
  auto again = json::Parse(first.str());
  if (!again) abort();
  json::Writer second;
  Write(second, *again);
  auto third_value = json::Parse(second.str());
  if (!third_value) abort();
  json::Writer third;
  Write(third, *third_value);
  if (third.str() != second.str()) abort();
  return 0;
}
