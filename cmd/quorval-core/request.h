// The control request record, one per input line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/json.h"

namespace quorval::core {

// The server form of "fingerprint" and "install". Its passwords are wiped
// when the form goes away.
struct ServerForm {
  std::string host;
  int64_t port = 0;
  std::string user;
  std::string password;
  std::string private_key;
  std::string key_password;
  std::string sudo_password;
  std::string host_key;
  std::string name;
  std::optional<std::vector<std::string>> peers;

  ServerForm() = default;
  ServerForm(const ServerForm&) = default;
  ServerForm& operator=(const ServerForm&) = default;
  ~ServerForm();
};

struct Request {
  int64_t id = 0;
  std::string op;  // compared exactly
  int64_t index = 0;
  std::string link;
  std::string approved;
  ServerForm server;
};

// Decodes one line. Any syntax error, wrong type or text after the value fails.
Result<Request> DecodeRequest(std::string_view line);

Status FromJSON(const json::Value& v, ServerForm& form);

}  // namespace quorval::core
