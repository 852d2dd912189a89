// SPDX-License-Identifier: GPL-3.0-or-later
// The JSON dialect of the control protocol, the share link and the store.
//
// Writing: compact, no spaces; "<", ">", "&", U+2028 and U+2029 escaped as
// \u003c \u003e \u0026 \u2028 \u2029; other non-ASCII text as plain UTF-8;
// each byte of invalid UTF-8 written as \ufffd. The caller writes map keys in
// byte order and record fields in declaration order.
//
// Reading: a whole text is parsed into a Value first (so a syntax error
// anywhere fails the whole text), then bound to records: member names are
// matched without regard to letter case, a later repeat of a member is
// applied over the earlier one, null leaves a field as it is (a list becomes
// "never created"), and a value of the wrong type fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"

namespace quorval::json {

struct Value {
  enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;  // a number as written, or a string's decoded UTF-8
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;  // input order, repeats kept
};

// Exactly one JSON value, with only white space around it.
Result<Value> Parse(std::string_view text);
// One JSON value after optional white space; *used receives the bytes taken.
Result<Value> ParseOne(std::string_view text, size_t* used);
// JSON white space: space, tab, CR, LF.
bool IsSpace(char c);
// Zeroes every text held in v (for values that carried secrets).
void WipeValue(Value& v);

// ---- binding to records ----

// Whether an input member name selects a field: letter case is ignored, with
// the few non-ASCII letters whose case mapping lands on ASCII folded too.
bool KeyEquals(std::string_view key, std::string_view field);

// Each Read* leaves out unchanged for null and fails for a value of another type.
Status ReadInt(const Value& v, std::string_view field, int64_t& out);
Status ReadString(const Value& v, std::string_view field, std::string& out);
Status ReadBool(const Value& v, std::string_view field, bool& out);
// null makes the list "never created" (nullopt); [] makes it empty.
Status ReadStringList(const Value& v, std::string_view field, std::optional<std::vector<std::string>>& out);

// The error for a value of the wrong type: names the field and types, never the value.
Error TypeError(const Value& v, std::string_view field, std::string_view want);

// Calls fn(key, value) for every member of an object, in input order; null is
// treated as an object without members; any other kind is a type error.
template <typename Fn>
Status ForEachMember(const Value& v, std::string_view what, Fn&& fn) {
  if (v.kind == Value::Kind::kNull) return Ok();
  if (v.kind != Value::Kind::kObject) return std::unexpected(TypeError(v, what, "object"));
  for (const auto& [key, val] : v.members) {
    if (auto st = fn(key, val); !st) return st;
  }
  return Ok();
}

// ---- writing ----

// Appends s as a JSON string (quotes included) in the dialect above.
void AppendString(std::string& out, std::string_view s);

// Its text is wiped when the writer goes (and whenever it grows); a caller
// that takes the text wipes it after use.
class Writer {
 public:
  Writer() = default;
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Bool(bool v);
  Writer& Null();
  // An already encoded JSON value.
  Writer& Raw(std::string_view json);
  // A list of texts; nullopt is written null.
  Writer& StringList(const std::optional<std::vector<std::string>>& list);

  // A parsed value, written back in the dialect above (members in their order).
  Writer& Value(const json::Value& v);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  void Reserve(size_t more);
  std::string out_;
  std::vector<bool> first_;  // one entry per open container: nothing written yet
  bool after_key_ = false;
};

}  // namespace quorval::json
