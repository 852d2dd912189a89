// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/vpn/guard.h"

#include <algorithm>

#include "core/vpn/command.h"
#include "core/vpn/host.h"
#include "core/vpn/routing.h"
#include "lib/base/ip.h"
#include "lib/base/json.h"

namespace quorval::vpn {
namespace {

// "a.b.c.d/n" with the bits past n cleared; nullopt for anything but IPv4.
std::optional<std::string> NetworkText(const std::string& dst) {
  std::string text = dst.find('/') == std::string::npos ? dst + "/32" : dst;
  auto prefix = ParsePrefix(text);
  if (!prefix || !prefix->addr.Is4() || prefix->bits <= 0 || prefix->bits > 32) return std::nullopt;
  auto b = prefix->addr.V4();
  uint32_t v = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  v &= prefix->bits == 32 ? ~uint32_t{0} : ~(~uint32_t{0} >> prefix->bits);
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." +
         std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255) + "/" + std::to_string(prefix->bits);
}

}  // namespace

Result<std::vector<std::string>> NetworksOfListing(const std::string& ip_json) {
  auto parsed = json::Parse(ip_json);
  if (!parsed) return Fail(parsed.error());
  if (parsed->kind != json::Value::Kind::kArray) return Fail(json::TypeError(*parsed, "ip -j", "array"));
  std::vector<std::string> out;
  for (const auto& item : parsed->items) {
    if (item.kind != json::Value::Kind::kObject) continue;
    for (const auto& [key, val] : item.members) {
      if (key != "dst" || val.kind != json::Value::Kind::kString || val.text == "default") continue;
      // Only well-formed IPv4 networks reach the ruleset's text.
      auto net = NetworkText(val.text);
      if (net && std::find(out.begin(), out.end(), *net) == out.end()) out.push_back(*net);
    }
  }
  if (out.size() > kMaxGuardNetworks) return Fail("слишком много маршрутов в основной таблице");
  return out;
}

Result<std::vector<std::string>> ConnectedNetworks() {
  Outcome r = RunProgram({"ip", "-j", "-4", "route", "show", "table", "main"}, Capture::kStdoutOnly);
  if (r.err) return Fail(*r.err);
  return NetworksOfListing(r.output);
}

std::string GuardRuleset(gid_t group, const std::vector<std::string>& networks) {
  const std::string gid = std::to_string(group);
  std::string allowed;
  for (const auto& net : networks) allowed += "  ip daddr " + net + " accept\n";
  std::string text =
      "table ip quorval_guard {\n"
      " chain output_guard { type filter hook output priority 10; policy accept;\n"
      "  oifname { \"lo\", \"quorval0\" } accept\n"
      "  meta mark 51840 accept\n"
      "  meta skgid " +
      gid + " accept\n" + allowed +
      "  ip daddr 255.255.255.255 accept\n"
      "  drop\n"
      " }\n"
      " chain forward_guard { type filter hook forward priority 10; policy accept;\n"
      "  oifname \"quorval0\" accept\n" +
      allowed +
      "  drop\n"
      " }\n"
      "}\n";
  return text;
}

Status GuardTraffic(gid_t group, Cleanup& cleanup) {
  auto networks = ConnectedNetworks();
  if (!networks) return Fail(networks.error());
  if (auto st = LoadRuleset(GuardRuleset(group, *networks)); !st) return st;
  cleanup.Add([] { (void)command({"nft", "delete", "table", "ip", kGuardTableName}); });
  return Ok();
}

}  // namespace quorval::vpn
