// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/vpn/preflight.h"

#include <net/if.h>

#include <charconv>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "core/vpn/command.h"
#include "core/vpn/guard.h"
#include "core/vpn/host.h"
#include "lib/base/json.h"

namespace quorval::vpn {
namespace {

// ip's JSON listings stay far below this on any desktop; more is refused rather than held.
constexpr size_t kMaxListing = 32 << 20;

std::optional<std::string> TextOf(const json::Value& v) {
  if (v.kind == json::Value::Kind::kString) return v.text;
  if (v.kind != json::Value::Kind::kNumber) return std::nullopt;
  double d = std::strtod(v.text.c_str(), nullptr);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

// Runs an "ip -j" listing: a JSON array of objects on its standard output.
Result<std::vector<json::Value>> Listing(const std::vector<std::string>& argv) {
  Outcome r = RunProgram(argv, Capture::kStdoutOnly, {}, kMaxListing + 1);
  if (r.err) return Fail(*r.err);
  if (r.output.size() > kMaxListing) return Fail(argv[0] + ": listing too large");
  auto parsed = json::Parse(r.output);
  if (!parsed) return Fail(parsed.error());
  if (parsed->kind != json::Value::Kind::kArray) return Fail(json::TypeError(*parsed, "ip -j", "array"));
  for (const auto& item : parsed->items) {
    if (item.kind != json::Value::Kind::kObject) return Fail(json::TypeError(item, "ip -j", "object"));
  }
  return std::move(parsed->items);
}

// Whether any object's `member`, as text, is one of `wanted` (or, with nothing
// wanted, whether any object has the member). A later repeat of a member wins,
// as a decoder into a record would have it.
bool AnyMember(const std::vector<json::Value>& items, std::string_view member,
               std::initializer_list<std::string_view> wanted) {
  for (const auto& item : items) {
    std::optional<std::string> text;
    for (const auto& [key, val] : item.members) {
      if (key == member) text = TextOf(val);
    }
    if (!text) continue;
    if (wanted.size() == 0) return true;
    for (auto w : wanted) {
      if (*text == w) return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> MemberText(std::string_view json_value_text) {
  auto v = json::Parse(json_value_text);
  if (!v) return std::nullopt;
  return TextOf(*v);
}

Status preflight() {
  for (const char* tool : {"ip", "nft", "groupadd", "sysctl"}) {
    if (!LookPath(tool)) return Fail(std::string("установите ") + tool);
  }
  if (if_nametoindex(kTunName) != 0) return Fail("quorval0 уже существует");
  if (!RunProgram({"nft", "list", "table", "inet", kTableName}, Capture::kNone).err)
    return Fail("осталась таблица quorval_client; завершите предыдущий сеанс");
  if (!RunProgram({"nft", "list", "table", "ip", kGuardTableName}, Capture::kNone).err)
    return Fail("осталась таблица quorval_guard; завершите предыдущий сеанс");

  auto wg = Listing({"ip", "-j", "link", "show", "type", "wireguard"});
  if (!wg) return Fail(wg.error());
  // iproute2 answers "[{}]" when the kernel does not know the link type at all;
  // only an element that names an interface is one.
  if (AnyMember(*wg, "ifname", {})) return Fail("сначала отключите другой WireGuard, включая wgyggtest");
  auto routes = Listing({"ip", "-j", "-N", "-4", "route", "show", "table", "all"});
  if (!routes) return Fail(routes.error());
  if (AnyMember(*routes, "table", {"51840"})) return Fail("таблица 51840 уже используется");
  auto rules = Listing({"ip", "-j", "-4", "rule", "show"});
  if (!rules) return Fail(rules.error());
  if (AnyMember(*rules, "priority", {"28000", "28010"}))
    return Fail("приоритеты маршрутов 28000/28010 заняты");
  return Ok();
}

}  // namespace quorval::vpn
