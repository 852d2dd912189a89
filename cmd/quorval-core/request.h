// SPDX-License-Identifier: GPL-3.0-or-later
// The control request record, one per input line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/provision/request.h"
#include "lib/base/error.h"
#include "lib/base/json.h"

namespace quorval::core {

// The server form of "fingerprint" and "install" (its secrets are wiped when
// it goes away).
using ServerForm = provision::Request;

struct Request {
  int64_t id = 0;
  std::string op;  // compared exactly
  int64_t index = 0;
  std::string link;
  std::string approved;
  std::string device;  // "revoke": the id of the device to remove from the server
  ServerForm server;
};

// Decodes one line. Any syntax error, wrong type or text after the value fails.
Result<Request> DecodeRequest(std::string_view line);

Status FromJSON(const json::Value& v, ServerForm& form);

}  // namespace quorval::core
