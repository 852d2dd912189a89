// SPDX-License-Identifier: GPL-3.0-or-later
// The installer exchange, apart from SSH: the remote command line, the request
// on the installer's standard input, the reading of its JSON output, and the
// profile built from the answer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/profile/profile.h"
#include "core/provision/request.h"
#include "lib/base/error.h"
#include "lib/base/json.h"

namespace quorval::provision {

constexpr size_t kMaxInstallerOutput = 1048576;
inline constexpr std::string_view kBadAnswer = "сервер прислал неверный ответ установки";

// Wraps text in single quotes for a POSIX shell; each ' inside becomes '"'"'.
std::string ShellQuote(std::string_view text);

// What runs on the server and what it reads: the command line and its
// standard input (the sudo password line first when sudo needs one).
struct RemoteCommand {
  std::string command;
  std::string stdin_text;
  ~RemoteCommand();
};
RemoteCommand BuildCommand(const Request& form, std::string_view installer, std::string_view request_json);

// The installer's request: members sorted by name, compact, no line feed.
// ssh_port, when not 0, is the SSH port reached over the overlay, which the
// server keeps open there.
std::string EncodeInstallRequest(std::string_view client_public_key, std::string_view hook,
                                 std::string_view id, const std::optional<std::vector<std::string>>& peers,
                                 std::string_view preshared_key, int64_t ssh_port = 0);

// What the installer answered when it succeeded.
struct InstallResult {
  std::string server_ygg;
  int64_t port = 0;
  std::string address;
  std::string server_public_key;
};

// Reads the installer's standard output as it arrives: a stream of JSON
// values, each taken as soon as it is complete. Stage texts go to the
// reporter at once; an error line or a malformed value ends the reading.
class OutputReader {
 public:
  explicit OutputReader(std::function<void(std::string_view)> report) : report_(std::move(report)) {}

  // Feeds the next bytes. An error ends the exchange (its text is the user's message).
  Status Feed(std::string_view bytes);
  // The output has ended: a value left unfinished is an error.
  Status Finish();

  const std::optional<InstallResult>& result() const { return result_; }
  // The last value that was neither a stage nor an error: the answer of the
  // installer's other actions.
  const std::optional<json::Value>& answer() const { return answer_; }

 private:
  Status TakeValues(bool at_end);
  Status TakeValue(std::string_view text);

  std::function<void(std::string_view)> report_;
  std::string buf_;  // from the start of the value being read
  size_t total_ = 0;
  // Where the current value starts and how far it has been scanned, so that a
  // long value arriving in small pieces is scanned once.
  bool in_value_ = false;
  size_t start_ = 0;
  size_t scan_ = 0;
  int64_t depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
  std::optional<InstallResult> result_;
  std::optional<json::Value> answer_;
};

// The new profile from the form, the installer's answer and the local keys.
profile::Profile BuildProfile(const Request& form, const InstallResult& result, std::string_view id,
                              std::string_view private_key, std::string_view preshared_key);

// The answer to a keyboard-interactive challenge: one question gets the
// password, none gets no answers, more are refused.
Result<std::vector<std::string>> AnswerChallenge(const std::string& password, size_t questions);

}  // namespace quorval::provision
