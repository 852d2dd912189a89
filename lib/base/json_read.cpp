// SPDX-License-Identifier: GPL-3.0-or-later
#include <cerrno>
#include <cstdlib>
#include <string>

#include "lib/base/json.h"
#include "lib/base/utf8.h"
#include "lib/base/wipe.h"

namespace quorval::json {
namespace {

// Objects and arrays nested deeper than this are refused: the parser recurses,
// and text from share links, control lines and the privileged mode's input is
// outside input. Nothing we read nests more than a few levels.
constexpr int kMaxDepth = 64;

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Status Value(json::Value& out, int depth);
  void SkipSpace() {
    while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
  }
  size_t pos() const { return pos_; }
  bool AtEnd() const { return pos_ >= s_.size(); }

  std::unexpected<Error> SyntaxError(std::string_view what) const {
    if (AtEnd()) return Fail("unexpected end of JSON input");
    return Fail("json: " + std::string(what) + " at offset " + std::to_string(pos_));
  }

 private:
  Status Literal(std::string_view word);
  Status Number(json::Value& out);
  Status String(std::string& out);
  Status Object(json::Value& out, int depth);
  Status Array(json::Value& out, int depth);
  bool Hex4(unsigned& v);

  std::string_view s_;
  size_t pos_ = 0;
};

Status Parser::Value(json::Value& out, int depth) {
  SkipSpace();
  if (AtEnd()) return SyntaxError("");
  switch (s_[pos_]) {
    case '{':
      return Object(out, depth);
    case '[':
      return Array(out, depth);
    case '"':
      out.kind = Value::Kind::kString;
      return String(out.text);
    case 't':
      out.kind = Value::Kind::kBool;
      out.boolean = true;
      return Literal("true");
    case 'f':
      out.kind = Value::Kind::kBool;
      return Literal("false");
    case 'n':
      out.kind = Value::Kind::kNull;
      return Literal("null");
    default:
      if (s_[pos_] == '-' || (s_[pos_] >= '0' && s_[pos_] <= '9')) return Number(out);
      return SyntaxError("invalid character looking for beginning of value");
  }
}

Status Parser::Literal(std::string_view word) {
  for (char c : word) {
    if (AtEnd() || s_[pos_] != c) return SyntaxError("invalid character in literal");
    ++pos_;
  }
  return Ok();
}

Status Parser::Number(json::Value& out) {
  size_t start = pos_;
  auto digit = [&] { return !AtEnd() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
  if (s_[pos_] == '-') ++pos_;
  if (!digit()) return SyntaxError("invalid character in numeric literal");
  if (s_[pos_] == '0') {
    ++pos_;
  } else {
    while (digit()) ++pos_;
  }
  if (!AtEnd() && s_[pos_] == '.') {
    ++pos_;
    if (!digit()) return SyntaxError("invalid character after decimal point in numeric literal");
    while (digit()) ++pos_;
  }
  if (!AtEnd() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    ++pos_;
    if (!AtEnd() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
    if (!digit()) return SyntaxError("invalid character in exponent of numeric literal");
    while (digit()) ++pos_;
  }
  out.kind = Value::Kind::kNumber;
  out.text = std::string(s_.substr(start, pos_ - start));
  return Ok();
}

bool Parser::Hex4(unsigned& v) {
  if (pos_ + 4 > s_.size()) return false;
  v = 0;
  for (int k = 0; k < 4; ++k) {
    char c = s_[pos_ + k];
    int d = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (d < 0) return false;
    v = v << 4 | static_cast<unsigned>(d);
  }
  pos_ += 4;
  return true;
}

Status Parser::String(std::string& out) {
  ++pos_;  // opening quote
  out.clear();
  for (;;) {
    if (AtEnd()) return SyntaxError("");
    unsigned char c = static_cast<unsigned char>(s_[pos_]);
    if (c == '"') {
      ++pos_;
      return Ok();
    }
    if (c < 0x20) return SyntaxError("invalid character in string literal");
    if (c == '\\') {
      ++pos_;
      if (AtEnd()) return SyntaxError("");
      char e = s_[pos_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          unsigned v;
          if (!Hex4(v)) return SyntaxError("invalid character in \\u escape");
          char32_t cp = v;
          if (v >= 0xD800 && v < 0xDC00) {
            // A high surrogate counts only with a low one right after it.
            unsigned lo;
            size_t save = pos_;
            if (pos_ + 2 <= s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
              pos_ += 2;
              if (Hex4(lo) && lo >= 0xDC00 && lo < 0xE000) {
                cp = 0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00);
              } else {
                pos_ = save;
                cp = utf8::kReplacement;
              }
            } else {
              cp = utf8::kReplacement;
            }
          } else if (v >= 0xDC00 && v < 0xE000) {
            cp = utf8::kReplacement;
          }
          utf8::Append(out, cp);
          break;
        }
        default:
          --pos_;
          return SyntaxError("invalid escape in string literal");
      }
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++pos_;
      continue;
    }
    utf8::Rune r = utf8::Decode(s_, pos_);
    if (r.valid) {
      out.append(s_.substr(pos_, r.size));
    } else {
      utf8::Append(out, utf8::kReplacement);
    }
    pos_ += r.size;
  }
}

Status Parser::Object(json::Value& out, int depth) {
  if (depth >= kMaxDepth) return Fail("json: exceeded max depth");
  out.kind = Value::Kind::kObject;
  ++pos_;
  SkipSpace();
  if (!AtEnd() && s_[pos_] == '}') {
    ++pos_;
    return Ok();
  }
  for (;;) {
    SkipSpace();
    if (AtEnd() || s_[pos_] != '"')
      return SyntaxError("invalid character looking for beginning of object key");
    auto& member = out.members.emplace_back();
    if (auto st = String(member.first); !st) return st;
    SkipSpace();
    if (AtEnd() || s_[pos_] != ':') return SyntaxError("invalid character after object key");
    ++pos_;
    if (auto st = Value(member.second, depth + 1); !st) return st;
    SkipSpace();
    if (AtEnd()) return SyntaxError("");
    if (s_[pos_] == ',') {
      ++pos_;
      continue;
    }
    if (s_[pos_] == '}') {
      ++pos_;
      return Ok();
    }
    return SyntaxError("invalid character after object key:value pair");
  }
}

Status Parser::Array(json::Value& out, int depth) {
  if (depth >= kMaxDepth) return Fail("json: exceeded max depth");
  out.kind = Value::Kind::kArray;
  ++pos_;
  SkipSpace();
  if (!AtEnd() && s_[pos_] == ']') {
    ++pos_;
    return Ok();
  }
  for (;;) {
    if (auto st = Value(out.items.emplace_back(), depth + 1); !st) return st;
    SkipSpace();
    if (AtEnd()) return SyntaxError("");
    if (s_[pos_] == ',') {
      ++pos_;
      continue;
    }
    if (s_[pos_] == ']') {
      ++pos_;
      return Ok();
    }
    return SyntaxError("invalid character after array element");
  }
}

const char* KindName(Value::Kind k) {
  switch (k) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return "bool";
    case Value::Kind::kNumber:
      return "number";
    case Value::Kind::kString:
      return "string";
    case Value::Kind::kArray:
      return "array";
    case Value::Kind::kObject:
      return "object";
  }
  return "value";
}

// Folds one character of a member name. Four non-ASCII letters fold onto
// ASCII ones: KELVIN SIGN onto k, LONG S onto s, DOTLESS I and CAPITAL I WITH
// DOT ABOVE onto i.
char FoldAt(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == 0xE2 && s.substr(i, 3) == "\xE2\x84\xAA") {
    i += 3;
    return 'k';
  }
  if (c == 0xC5 && s.substr(i, 2) == "\xC5\xBF") {
    i += 2;
    return 's';
  }
  if (c == 0xC4 && (s.substr(i, 2) == "\xC4\xB1" || s.substr(i, 2) == "\xC4\xB0")) {
    i += 2;
    return 'i';
  }
  ++i;
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  return static_cast<char>(c);
}

}  // namespace

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void WipeValue(Value& v) {
  Wipe(v.text);
  for (auto& item : v.items) WipeValue(item);
  for (auto& [key, val] : v.members) WipeValue(val);
}

Result<Value> ParseOne(std::string_view text, size_t* used) {
  Parser p(text);
  json::Value v;
  if (auto st = p.Value(v, 0); !st) return std::unexpected(st.error());
  if (used) *used = p.pos();
  return v;
}

Result<Value> Parse(std::string_view text) {
  Parser p(text);
  json::Value v;
  if (auto st = p.Value(v, 0); !st) return std::unexpected(st.error());
  p.SkipSpace();
  if (!p.AtEnd()) return p.SyntaxError("invalid character after top-level value");
  return v;
}

bool KeyEquals(std::string_view key, std::string_view field) {
  size_t i = 0, j = 0;
  while (i < key.size() && j < field.size()) {
    char a = FoldAt(key, i);
    char b = FoldAt(field, j);
    if (a != b) return false;
  }
  return i == key.size() && j == field.size();
}

Error TypeError(const Value& v, std::string_view field, std::string_view want) {
  return Error("json: cannot unmarshal " + std::string(KindName(v.kind)) + " into field " +
               std::string(field) + " of type " + std::string(want));
}

Status ReadInt(const Value& v, std::string_view field, int64_t& out) {
  if (v.kind == Value::Kind::kNull) return Ok();
  if (v.kind != Value::Kind::kNumber) return std::unexpected(TypeError(v, field, "int64"));
  // Only a plain integer: no fraction, no exponent, within 64 bits.
  const std::string& t = v.text;
  bool plain = t.find_first_of(".eE") == std::string::npos;
  errno = 0;
  char* end = nullptr;
  long long n = plain ? std::strtoll(t.c_str(), &end, 10) : 0;
  if (!plain || errno == ERANGE || end != t.c_str() + t.size()) {
    return Fail("json: cannot unmarshal number into field " + std::string(field) + " of type int64");
  }
  out = n;
  return Ok();
}

Status ReadString(const Value& v, std::string_view field, std::string& out) {
  if (v.kind == Value::Kind::kNull) return Ok();
  if (v.kind != Value::Kind::kString) return std::unexpected(TypeError(v, field, "string"));
  out = v.text;
  return Ok();
}

Status ReadBool(const Value& v, std::string_view field, bool& out) {
  if (v.kind == Value::Kind::kNull) return Ok();
  if (v.kind != Value::Kind::kBool) return std::unexpected(TypeError(v, field, "bool"));
  out = v.boolean;
  return Ok();
}

Status ReadStringList(const Value& v, std::string_view field, std::optional<std::vector<std::string>>& out) {
  if (v.kind == Value::Kind::kNull) {
    out.reset();
    return Ok();
  }
  if (v.kind != Value::Kind::kArray) return std::unexpected(TypeError(v, field, "[]string"));
  std::vector<std::string> list;
  list.reserve(v.items.size());
  for (const auto& item : v.items) {
    // A null element gives the empty text, as it leaves a fresh element untouched.
    std::string s;
    if (auto st = ReadString(item, field, s); !st) return st;
    list.push_back(std::move(s));
  }
  out = std::move(list);
  return Ok();
}

}  // namespace quorval::json
