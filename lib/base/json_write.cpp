// SPDX-License-Identifier: GPL-3.0-or-later
#include <algorithm>
#include <cstdio>

#include "lib/base/json.h"
#include "lib/base/utf8.h"
#include "lib/base/wipe.h"

namespace quorval::json {

void AppendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  auto flush = [&] { out.append(s.substr(start, i - start)); };
  auto escape_u = [&](unsigned v) {
    out += "\\u";
    out += kHex[v >> 12 & 15];
    out += kHex[v >> 8 & 15];
    out += kHex[v >> 4 & 15];
    out += kHex[v & 15];
  };
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      const char* short_form = nullptr;
      switch (c) {
        case '"':
          short_form = "\\\"";
          break;
        case '\\':
          short_form = "\\\\";
          break;
        case '\n':
          short_form = "\\n";
          break;
        case '\r':
          short_form = "\\r";
          break;
        case '\t':
          short_form = "\\t";
          break;
        case '\b':
          short_form = "\\b";
          break;
        case '\f':
          short_form = "\\f";
          break;
        default:
          break;
      }
      bool needs_u = c < 0x20 || c == '<' || c == '>' || c == '&';
      if (short_form || needs_u) {
        flush();
        if (short_form) {
          out += short_form;
        } else {
          escape_u(c);
        }
        start = ++i;
        continue;
      }
      ++i;
      continue;
    }
    utf8::Rune r = utf8::Decode(s, i);
    if (!r.valid || r.cp == 0x2028 || r.cp == 0x2029) {
      flush();
      escape_u(r.valid ? static_cast<unsigned>(r.cp) : 0xFFFD);
      i += r.size;
      start = i;
      continue;
    }
    i += r.size;
  }
  flush();
  out += '"';
}

Writer::~Writer() { Wipe(out_); }

// Grows the text by hand so that no copy of it (it may hold keys and
// passwords) is freed without being wiped.
void Writer::Reserve(size_t more) {
  if (out_.size() + more <= out_.capacity()) return;
  std::string grown;
  grown.reserve(std::max({out_.capacity() * 2, out_.size() + more, size_t{256}}));
  grown.append(out_);
  Wipe(out_);
  out_.swap(grown);
}

void Writer::BeforeValue() {
  Reserve(1);
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

Writer& Writer::BeginObject() {
  BeforeValue();
  Reserve(1);
  out_ += '{';
  first_.push_back(true);
  return *this;
}

Writer& Writer::EndObject() {
  Reserve(1);
  out_ += '}';
  first_.pop_back();
  return *this;
}

Writer& Writer::BeginArray() {
  BeforeValue();
  Reserve(1);
  out_ += '[';
  first_.push_back(true);
  return *this;
}

Writer& Writer::EndArray() {
  Reserve(1);
  out_ += ']';
  first_.pop_back();
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  BeforeValue();
  Reserve(6 * key.size() + 3);  // every byte escaped at worst as \u00XX
  AppendString(out_, key);
  out_ += ':';
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  BeforeValue();
  Reserve(6 * s.size() + 2);
  AppendString(out_, s);
  return *this;
}

Writer& Writer::Int(int64_t v) {
  BeforeValue();
  char buf[24];
  int n = std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
  Reserve(static_cast<size_t>(n));
  out_.append(buf, static_cast<size_t>(n));
  return *this;
}

Writer& Writer::Bool(bool v) {
  BeforeValue();
  Reserve(5);
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  Reserve(4);
  out_ += "null";
  return *this;
}

Writer& Writer::Raw(std::string_view json) {
  BeforeValue();
  Reserve(json.size());
  out_ += json;
  return *this;
}

Writer& Writer::Value(const json::Value& v) {
  switch (v.kind) {
    case json::Value::Kind::kNull:
      return Null();
    case json::Value::Kind::kBool:
      return Bool(v.boolean);
    case json::Value::Kind::kNumber:
      return Raw(v.text);
    case json::Value::Kind::kString:
      return String(v.text);
    case json::Value::Kind::kArray:
      BeginArray();
      for (const auto& item : v.items) Value(item);
      return EndArray();
    case json::Value::Kind::kObject:
      BeginObject();
      for (const auto& [key, member] : v.members) Key(key).Value(member);
      return EndObject();
  }
  return *this;
}

Writer& Writer::StringList(const std::optional<std::vector<std::string>>& list) {
  if (!list) return Null();
  BeginArray();
  for (const auto& s : *list) String(s);
  return EndArray();
}

}  // namespace quorval::json
