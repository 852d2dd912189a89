// SPDX-License-Identifier: GPL-3.0-or-later
#include "lib/base/uri.h"

#include "lib/base/ip.h"

namespace quorval {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool IsUnreserved(char c) { return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool IsSubDelim(char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

// Percent escapes must be complete; non-ASCII bytes are let through (IRIs).
bool ValidChars(std::string_view s, bool (*allowed)(char)) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
      i += 2;
      continue;
    }
    if (c >= 0x80) continue;
    if (!allowed(static_cast<char>(c))) return false;
  }
  return true;
}

bool RegNameChar(char c) { return IsUnreserved(c) || IsSubDelim(c); }

int HexValue(char c) { return IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

// In a host name an escape may only stand for a byte of a non-ASCII name (or
// be "%25"): anything else, a NUL included, would hide a character that the
// name's own rules refuse.
bool HostEscapesValid(std::string_view host) {
  for (size_t i = 0; i + 2 < host.size(); ++i) {  // escapes are complete (checked before)
    if (host[i] != '%') continue;
    const int byte = HexValue(host[i + 1]) * 16 + HexValue(host[i + 2]);
    if (byte < 0x80 && byte != 0x25) return false;
    i += 2;
  }
  return true;
}

bool UserInfoChar(char c) { return IsUnreserved(c) || IsSubDelim(c) || c == ':'; }

Status ParseAuthority(std::string_view auth, Uri& u) {
  size_t at = auth.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view user = auth.substr(0, at);
    if (!ValidChars(user, UserInfoChar)) return Fail("invalid userinfo");
    u.userinfo = std::string(user);
    auth = auth.substr(at + 1);
  }
  std::string_view host, rest;
  if (!auth.empty() && auth[0] == '[') {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    host = auth.substr(1, close - 1);
    rest = auth.substr(close + 1);
    // A zone inside brackets is written "%25zone".
    std::string literal(host);
    if (size_t pct = literal.find("%25"); pct != std::string::npos) {
      literal = literal.substr(0, pct) + "%" + literal.substr(pct + 3);
    } else if (literal.find('%') != std::string::npos) {
      return Fail("invalid IPv6 host");
    }
    auto ip = ParseAddr(literal);
    if (!ip || ip->Is4()) return Fail("invalid IPv6 host");
    if (!rest.empty() && rest[0] != ':') return Fail("invalid character after host");
  } else {
    size_t colon = auth.rfind(':');
    host = auth.substr(0, colon == std::string_view::npos ? auth.size() : colon);
    rest = colon == std::string_view::npos ? std::string_view() : auth.substr(colon);
    if (!ValidChars(host, RegNameChar)) return Fail("invalid character in host name");
    if (!HostEscapesValid(host)) return Fail("invalid escape in host name");
  }
  if (!rest.empty()) {
    std::string_view port = rest.substr(1);
    for (char c : port)
      if (!IsDigit(c)) return Fail("invalid port after host");
    u.port = std::string(port);
  }
  u.host = std::string(host);
  return Ok();
}

}  // namespace

Result<Uri> ParseUri(std::string_view text) {
  for (char c : text) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return Fail("invalid control character in URI");
  }
  Uri u;
  if (size_t hash = text.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(text.substr(hash + 1));
    text = text.substr(0, hash);
  }
  if (size_t q = text.find('?'); q != std::string_view::npos) {
    u.query = std::string(text.substr(q + 1));
    text = text.substr(0, q);
  }
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return Fail("missing scheme");
  std::string_view scheme = text.substr(0, colon);
  if (!IsAlpha(scheme[0])) return Fail("invalid scheme");
  for (char c : scheme)
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return Fail("invalid scheme");
  u.scheme = std::string(scheme);
  std::string_view rest = text.substr(colon + 1);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view auth = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    u.has_authority = true;
    if (auto st = ParseAuthority(auth, u); !st) return std::unexpected(st.error());
  }
  u.path = std::string(rest);
  return u;
}

std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      if (!IsHex(s[i + 1]) || !IsHex(s[i + 2])) return std::nullopt;
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace quorval
