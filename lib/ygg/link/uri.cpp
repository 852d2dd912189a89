// SPDX-License-Identifier: GPL-3.0-or-later
#include "lib/ygg/link/uri.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include "lib/base/hex.h"
#include "lib/base/ip.h"
#include "lib/base/uri.h"

namespace quorval::ygg {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

bool IsIpLiteral(std::string_view host) { return ParseAddr(host.substr(0, host.find('%'))).has_value(); }

std::string LinkUri::Display() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return scheme + "://" + h + ":" + std::to_string(port) + path;
}

std::vector<std::string> LinkUri::Values(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : query) {
    if (k == key) out.push_back(v);
  }
  return out;
}

std::string LinkUri::Value(std::string_view key) const {
  for (const auto& [k, v] : query) {
    if (k == key) return v;
  }
  return {};
}

Result<LinkUri> ParseLinkUri(std::string_view text) {
  const auto invalid = [&](std::string_view why) { return Fail("invalid peer URI: " + std::string(why)); };
  auto parsed = ParseUri(text);
  if (!parsed) return invalid(parsed.error().text());
  const Uri& u = *parsed;
  if (!u.has_authority) return invalid("no host");
  if (u.userinfo) return invalid("user information is not supported");
  LinkUri uri;
  uri.scheme = Lower(u.scheme);
  uri.path = u.path;
  // What is left escaped in a host is a zone's "%25" or bytes of a non-ASCII name.
  auto decoded_host = PercentDecode(u.host, false);
  if (!decoded_host || decoded_host->empty()) return invalid("missing host");
  uri.host = *decoded_host;
  unsigned value = 0;
  const std::string& port = u.port;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return invalid("missing or bad port");
  }
  uri.port = static_cast<uint16_t>(value);

  std::string_view query = u.query ? std::string_view(*u.query) : std::string_view();
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto k = PercentDecode(pair.substr(0, eq), true);
    auto v = PercentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!k || !v) return invalid("bad query escape");
    uri.query.emplace_back(std::move(*k), std::move(*v));
  }
  return uri;
}

std::optional<std::chrono::nanoseconds> ParseGoDuration(std::string_view s) {
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
    if (i == 0) return std::nullopt;
    std::string number(s.substr(0, i));
    if (std::count(number.begin(), number.end(), '.') > 1 || number == ".") return std::nullopt;
    long double n = std::strtold(number.c_str(), nullptr);
    s = s.substr(i);
    size_t j = 0;
    while (j < s.size() && !std::isdigit(static_cast<unsigned char>(s[j])) && s[j] != '.') ++j;
    std::string_view unit = s.substr(0, j);
    s = s.substr(j);
    long double scale;
    if (unit == "ns")
      scale = 1;
    else if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs")
      scale = 1e3;
    else if (unit == "ms")
      scale = 1e6;
    else if (unit == "s")
      scale = 1e9;
    else if (unit == "m")
      scale = 60e9;
    else if (unit == "h")
      scale = 3600e9;
    else
      return std::nullopt;
    total += n * scale;
    if (total > 9.2e18L) return std::nullopt;
  }
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

Result<LinkOptions> ParseLinkOptions(const LinkUri& uri) {
  LinkOptions opts;
  for (const auto& hex : uri.Values("key")) {
    auto bytes = HexDecode(hex);
    // A short or long pin could never match a real key; refuse it here instead of every link later.
    if (!bytes || bytes->size() != 32) return Fail("pinned public key is invalid");
    PublicKey key;
    std::memcpy(key.data(), bytes->data(), 32);
    opts.pinned_keys.push_back(key);
  }
  if (std::string p = uri.Value("priority"); !p.empty()) {
    unsigned v = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    if (ec != std::errc() || end != p.data() + p.size() || v > 255) return Fail("priority value is invalid");
    opts.priority = static_cast<uint8_t>(v);
  }
  if (std::string p = uri.Value("password"); !p.empty()) {
    if (p.size() > 64) return Fail("invalid password supplied");
    opts.password = std::move(p);
  }
  if (std::string p = uri.Value("maxbackoff"); !p.empty()) {
    auto d = ParseGoDuration(p);
    if (!d || *d < std::chrono::seconds(5)) return Fail("max backoff duration invalid");
    opts.max_backoff = std::chrono::duration_cast<std::chrono::seconds>(*d);
  }
  if (std::string sni = uri.Value("sni"); !sni.empty() && !IsIpLiteral(sni)) opts.sni = sni;
  if (opts.sni.empty() && !IsIpLiteral(uri.host)) opts.sni = uri.host;
  return opts;
}

}  // namespace quorval::ygg
