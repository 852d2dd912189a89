// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/vpn/pin.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "lib/base/uri.h"

namespace quorval::vpn {
namespace {

constexpr auto kLookupLimit = std::chrono::seconds(25);

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) return std::nullopt;
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else if (s[i] == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string EscapeComponent(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool Excluded(const IpAddr& a) {
  static const IpPrefix kYggdrasil = *ParsePrefix("200::/7");
  return a.IsUnspecified() || a.IsMulticast() || a.IsLoopback() || !a.zone.empty() ||
         (a.Is6() && !a.Is4In6() && kYggdrasil.Contains(a));
}

// The URI's text with a new authority: scheme "://" authority path ["?" query].
std::string WithAuthority(const Uri& u, const std::string& authority,
                          const std::optional<std::string>& query) {
  std::string out = u.scheme + "://" + authority + u.path;
  if (query) out += "?" + *query;
  return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> ParseQuery(const std::string& query) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    std::string_view part =
        std::string_view(query).substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    start = amp == std::string::npos ? query.size() + 1 : amp + 1;
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    size_t eq = part.find('=');
    auto key = Unescape(part.substr(0, eq), true);
    auto value = Unescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1), true);
    if (!key || !value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

std::string EncodeQuery(const std::vector<std::pair<std::string, std::string>>& pairs) {
  auto sorted = pairs;
  // Stable: the values of one key keep their order.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : sorted) {
    if (!out.empty()) out += '&';
    out += EscapeComponent(k) + "=" + EscapeComponent(v);
  }
  return out;
}

Result<std::vector<IpAddr>> SystemResolve(const Context& ctx, const std::string& host) {
  if (auto literal = ParseAddr(host)) return std::vector<IpAddr>{*literal};
  // getaddrinfo cannot be interrupted: it runs on a thread of its own that only
  // touches the shared state below, and is abandoned when ctx ends first.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Result<std::vector<IpAddr>> result = Fail("lookup pending");
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, host] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;  // one entry per address
    addrinfo* list = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
    Result<std::vector<IpAddr>> result = Fail(std::string("lookup ") + host + ": " + gai_strerror(rc));
    if (rc == 0) {
      std::vector<IpAddr> addrs;
      for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        IpAddr a;
        if (ai->ai_family == AF_INET) {
          auto* sin = reinterpret_cast<sockaddr_in*>(ai->ai_addr);
          std::array<uint8_t, 4> b;
          std::memcpy(b.data(), &sin->sin_addr, 4);
          a = IpAddr::FromV4(b);
        } else if (ai->ai_family == AF_INET6) {
          auto* sin6 = reinterpret_cast<sockaddr_in6*>(ai->ai_addr);
          std::array<uint8_t, 16> b;
          std::memcpy(b.data(), &sin6->sin6_addr, 16);
          a = IpAddr::FromV6(b);
          if (sin6->sin6_scope_id != 0) a.zone = std::to_string(sin6->sin6_scope_id);
        } else {
          continue;
        }
        if (std::find(addrs.begin(), addrs.end(), a) == addrs.end()) addrs.push_back(a);
      }
      freeaddrinfo(list);
      result = std::move(addrs);
    }
    std::lock_guard lock(shared->mu);
    shared->result = std::move(result);
    shared->done = true;
    shared->cv.notify_all();
  }).detach();

  auto wake = ctx.AfterFunc([shared] {
    std::lock_guard lock(shared->mu);
    shared->cv.notify_all();
  });
  std::unique_lock lock(shared->mu);
  shared->cv.wait(lock, [&] { return shared->done || ctx.Done(); });
  lock.unlock();
  wake.Stop();
  std::lock_guard relock(shared->mu);
  if (!shared->done) return Fail(*ctx.Err());
  return shared->result;
}

Result<std::vector<std::string>> pinPeers(const Context& ctx, const std::vector<std::string>& peers,
                                          const Resolver& resolve) {
  Context lookups = Context::WithTimeout(ctx, kLookupLimit);
  struct Release {
    Context c;
    ~Release() { c.Cancel(); }
  } release{lookups};

  std::vector<std::string> out;
  for (const auto& text : peers) {
    auto uri = ParseUri(text);
    if (!uri) continue;  // the profile check has refused such a list already
    auto host = Unescape(uri->host, false);
    if (!host || lookups.Done()) continue;
    const bool literal = ParseAddr(*host).has_value();
    auto addrs = resolve(lookups, *host);
    if (!addrs) continue;
    for (const IpAddr& a : *addrs) {
      if (Excluded(a)) continue;
      std::string addr_text = a.ToString();
      std::string authority = addr_text.find(':') != std::string::npos ? "[" + addr_text + "]:" + uri->port
                                                                       : addr_text + ":" + uri->port;
      std::optional<std::string> query = uri->query;
      if (uri->scheme == "tls" && !literal) {
        auto pairs = ParseQuery(uri->query.value_or(""));
        auto sni = std::find_if(pairs.begin(), pairs.end(), [](const auto& kv) { return kv.first == "sni"; });
        if (sni == pairs.end()) {
          pairs.emplace_back("sni", *host);
        } else if (sni->second.empty()) {
          // Setting replaces every value of the key.
          std::erase_if(pairs, [](const auto& kv) { return kv.first == "sni"; });
          pairs.emplace_back("sni", *host);
        }
        query = EncodeQuery(pairs);
      }
      out.push_back(WithAuthority(*uri, authority, query));
      if (out.size() == kMaxPinnedPeers) return out;
    }
  }
  if (out.empty()) return Fail("не удалось разрешить адреса пиров; проверьте интернет");
  return out;
}

}  // namespace quorval::vpn
