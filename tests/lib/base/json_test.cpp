// SPDX-License-Identifier: GPL-3.0-or-later
// The JSON dialect: exact output bytes, and the decoding rules for records.
#include "lib/base/json.h"

#include <gtest/gtest.h>

namespace quorval::json {
namespace {

std::string Str(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

TEST(JsonWrite, Escapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"back\\slash/", R"("back\\slash/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"Привет, мир", "\"Привет, мир\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"a\xffz", R"("a\ufffdz")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // an encoded surrogate is invalid
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
      {"\xe2\x82", R"("\ufffd\ufffd")"},                      // cut short
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(Str(c.in), c.out);
}

TEST(JsonWrite, CompactWithNullAndEmptyLists) {
  Writer w;
  std::optional<std::vector<std::string>> never, empty{std::vector<std::string>{}}, two{{"a", "b"}};
  w.BeginObject();
  w.Key("a").StringList(never).Key("b").StringList(empty).Key("c").StringList(two);
  w.Key("d").BeginObject().EndObject().Key("e").Int(-9223372036854775807LL - 1).Key("f").Bool(false);
  w.Key("g").BeginArray().Int(1).BeginObject().Key("x").Null().EndObject().EndArray();
  w.EndObject();
  EXPECT_EQ(
      w.str(),
      R"({"a":null,"b":[],"c":["a","b"],"d":{},"e":-9223372036854775808,"f":false,"g":[1,{"x":null}]})");
}

// A parsed value written back: same structure and member order, numbers as
// written, strings re-escaped in the dialect.
TEST(JsonWrite, ParsedValuesRoundTrip) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"( { "b" : [1, -2.5e3, true, null], "a" : {"x": {}} , "b": "<&>" } )",
       R"({"b":[1,-2.5e3,true,null],"a":{"x":{}},"b":"\u003c\u0026\u003e"})"},
      {R"("caf\u00e9")", R"("café")"},
      {"[]", "[]"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.in);
    ASSERT_TRUE(v) << c.in;
    Writer w;
    w.Value(*v);
    EXPECT_EQ(w.str(), c.out) << c.in;
  }
}

TEST(JsonParse, WholeTextOnly) {
  for (std::string ok : {"{}", " {} ", "{}\r\n", "null", "[1,2]", "\t\"x\"", "-0", "1.5e-3", "true"}) {
    EXPECT_TRUE(Parse(ok)) << ok;
  }
  for (std::string bad :
       {"",      " ",        "{} x",    "{}{}",      "{} null",     "{,}",     "{\"a\":1,}",    "[1,]", "01",
        "1.",    ".5",       "+1",      "1e",        "--1",         "{'a':1}", "{\"a\" 1}",     "nul",  "tru",
        "\"abc", "\"a\tb\"", "\"\\x\"", "\"\\u12\"", "{\"a\":1}\v", "[",       "\xef\xbb\xbf{}"}) {
    EXPECT_FALSE(Parse(bad)) << bad;
  }
}

TEST(JsonParse, DepthIsBounded) {
  auto nested = [](int levels, char open, char close, std::string_view inner) {
    return std::string(levels, open) + std::string(inner) + std::string(levels, close);
  };
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {nested(64, '[', ']', "1"), true},
      {nested(65, '[', ']', "1"), false},
      {nested(10000, '[', ']', ""), false},
  };
  for (const auto& c : cases) EXPECT_EQ(bool(Parse(c.text)), c.ok) << c.text.size();
  // Objects count like arrays.
  std::string obj;
  for (int i = 0; i < 64; ++i) obj += "{\"a\":";
  EXPECT_TRUE(Parse(obj + "1" + std::string(64, '}')));
  EXPECT_FALSE(Parse("[" + obj + "1" + std::string(64, '}') + "]"));
}

TEST(JsonParse, StringDecoding) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\u0041\u00e9\u4e2d")", "A\xc3\xa9\xe4\xb8\xad"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud83dx")", "\xef\xbf\xbdx"},  // lone high surrogate
      {R"("\ude00")", "\xef\xbf\xbd"},    // lone low surrogate
      {R"("\ud83d\u0041")",
       "\xef\xbf\xbd"
       "A"},                           // high surrogate then a letter
      {"\"a\xff\"", "a\xef\xbf\xbd"},  // invalid UTF-8 becomes U+FFFD
      {"\"\xd0\x96\"", "\xd0\x96"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.in);
    ASSERT_TRUE(v) << c.in;
    EXPECT_EQ(v->text, c.out) << c.in;
  }
}

TEST(JsonParse, ParseOneStopsAfterValue) {
  size_t used = 0;
  auto v = ParseOne("  {\"a\":1} {\"b\":2}", &used);
  ASSERT_TRUE(v);
  EXPECT_EQ(used, 9u);
  EXPECT_EQ(v->members.size(), 1u);
}

struct Rec {
  int64_t id = 0;
  std::string op;
  std::optional<std::vector<std::string>> list{std::vector<std::string>{"untouched"}};
};

Status Bind(std::string_view text, Rec& r) {
  auto v = Parse(text);
  if (!v) return std::unexpected(v.error());
  return ForEachMember(*v, "Rec", [&](const std::string& key, const Value& val) -> Status {
    if (KeyEquals(key, "id")) return ReadInt(val, "Rec.id", r.id);
    if (KeyEquals(key, "op")) return ReadString(val, "Rec.op", r.op);
    if (KeyEquals(key, "list")) return ReadStringList(val, "Rec.list", r.list);
    return Ok();
  });
}

TEST(JsonBind, KeysAnyCaseLaterWins) {
  Rec r;
  ASSERT_TRUE(Bind(R"({"ID":1,"Op":"a","iD":2,"unknown":{"deep":[1,{"x":null}]},"OP":"b"})", r));
  EXPECT_EQ(r.id, 2);
  EXPECT_EQ(r.op, "b");
  EXPECT_TRUE(
      KeyEquals("\xe2\x84\xaa"
                "ey",
                "key"));
  EXPECT_TRUE(
      KeyEquals("\xc5\xbf"
                "eed",
                "seed"));
  EXPECT_TRUE(
      KeyEquals("\xc4\xb1"
                "d",
                "id"));
  EXPECT_TRUE(
      KeyEquals("\xc4\xb0"
                "D",
                "id"));
  EXPECT_FALSE(KeyEquals("idx", "id"));
  EXPECT_FALSE(KeyEquals("i", "id"));
  EXPECT_FALSE(
      KeyEquals("\xd0\x98"
                "D",
                "id"));
}

TEST(JsonBind, NullLeavesFieldsAndClearsLists) {
  Rec r;
  r.id = 5;
  ASSERT_TRUE(Bind(R"({"id":null,"op":null})", r));
  EXPECT_EQ(r.id, 5);
  EXPECT_TRUE(r.list);
  ASSERT_TRUE(Bind(R"({"list":null})", r));
  EXPECT_FALSE(r.list);
  ASSERT_TRUE(Bind(R"({"list":[]})", r));
  ASSERT_TRUE(r.list);
  EXPECT_TRUE(r.list->empty());
  ASSERT_TRUE(Bind("null", r));
}

TEST(JsonBind, WrongTypesFail) {
  for (std::string bad :
       {R"({"id":"1"})", R"({"id":1.5})", R"({"id":1e3})", R"({"id":1E3})", R"({"id":1.0})", R"({"id":true})",
        R"({"id":[1]})", R"({"id":{}})", R"({"op":1})", R"({"op":["x"]})", R"({"id":9223372036854775808})",
        R"({"id":-9223372036854775809})", R"({"list":"a"})", R"({"list":[1]})", R"([])", R"("x")", R"(1)",
        R"({"id":2,"id":"x"})"}) {
    Rec r;
    auto st = Bind(bad, r);
    EXPECT_FALSE(st) << bad;
  }
  Rec r;
  ASSERT_TRUE(Bind(R"({"id":-0})", r));
  EXPECT_EQ(r.id, 0);
  ASSERT_TRUE(Bind(R"({"id":9223372036854775807})", r));
  EXPECT_EQ(r.id, 9223372036854775807LL);
}

TEST(JsonBind, ErrorsNeverQuoteValues) {
  Rec r;
  auto st = Bind(R"({"op":"x","id":"SECRET-VALUE"})", r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().find("SECRET"), std::string::npos) << st.error().text();
  auto syntax = Parse(R"({"k":"SECRET-VALUE" x})");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().text().find("SECRET"), std::string::npos) << syntax.error().text();
}

}  // namespace
}  // namespace quorval::json
