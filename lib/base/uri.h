// SPDX-License-Identifier: GPL-3.0-or-later
// A URI parser after RFC 3986: scheme ":" ["//" authority] path ["?" query]
// ["#" fragment], authority = [userinfo "@"] host [":" port], an IPv6 host in
// brackets, a port made only of digits (possibly empty). Path, query and
// fragment are kept as written; control characters are refused anywhere.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace quorval {

struct Uri {
  std::string scheme;                   // as written
  bool has_authority = false;           // "//" was present
  std::optional<std::string> userinfo;  // set when "@" appears in the authority
  std::string host;                     // without brackets and without port
  std::string port;                     // digits after the last ":" of the authority; may be empty
  std::string path;
  std::optional<std::string> query;     // after "?", without it
  std::optional<std::string> fragment;  // after "#", without it
};

Result<Uri> ParseUri(std::string_view text);

// Decodes %XX escapes (and "+" as a space in query text); nullopt for an
// incomplete or non-hex escape.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space);

}  // namespace quorval
