// SPDX-License-Identifier: GPL-3.0-or-later
#include "cmd/quorval-core/output.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "lib/base/json.h"
#include "lib/base/wipe.h"

namespace quorval::core {

void Send(std::string_view json) {
  static std::mutex mu;
  std::string line;
  line.reserve(json.size() + 1);
  line.append(json);
  line += '\n';
  std::lock_guard lock(mu);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = write(STDOUT_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  Wipe(line);  // answers may carry a profile's keys
}

void SendErrorEvent(std::string_view text) {
  json::Writer w;
  w.BeginObject().Key("error").String(text).Key("type").String("error").EndObject();
  Send(w.str());
}

int ExitStatus(const Status& result) {
  if (result) return 0;
  const std::string& text = result.error().text();
  SendErrorEvent(text);
  std::string line = text + "\n";
  (void)!write(STDERR_FILENO, line.data(), line.size());
  return 1;
}

}  // namespace quorval::core
