// SPDX-License-Identifier: GPL-3.0-or-later
// The server form of "fingerprint" and "install": where the server is, how to
// log in and become root, and what the new profile is called.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.h"

namespace quorval::provision {

// All members optional on input: absent means empty or 0. The secrets are
// wiped when the form goes away.
struct Request {
  std::string host;  // DNS name, IPv4 or IPv6; 200::/7 selects the overlay path
  int64_t port = 0;
  std::string user;  // "root" runs the installer without sudo
  std::string password;
  std::string private_key;  // key file content
  std::string key_password;
  std::string sudo_password;
  std::string host_key;  // accepted and ignored: the approved fingerprint travels beside the form
  std::string name;      // empty: a default name
  std::optional<std::vector<std::string>> peers;

  Request() = default;
  Request(const Request&) = default;
  Request& operator=(const Request&) = default;
  ~Request();

  // The form's own checks, in a fixed order; the first failing one's message.
  // Credentials are not required here: that is for authentication to decide.
  Status Validate() const;
};

}  // namespace quorval::provision
