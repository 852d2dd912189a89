// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/provision/exchange.h"

#include "lib/base/base64.h"
#include "lib/base/json.h"
#include "lib/base/wipe.h"

namespace quorval::provision {
namespace {

constexpr std::string_view kBootstrap =
    "if ! command -v python3 >/dev/null 2>&1; then export DEBIAN_FRONTEND=noninteractive; "
    "apt-get update >&2 && apt-get install -y python3 >&2 || exit 1; fi; exec python3 -c ";

// A scalar at the top level (number, literal, or garbage) ends at white space
// or at a character that cannot belong to it.
bool EndsScalar(char c) {
  return json::IsSpace(c) || c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':' || c == '"';
}

}  // namespace

std::string ShellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\"'\"'";
    else
      out += c;
  }
  out += '\'';
  return out;
}

RemoteCommand::~RemoteCommand() { Wipe(stdin_text); }

RemoteCommand BuildCommand(const Request& form, std::string_view installer, std::string_view request_json) {
  std::string inner = std::string(kBootstrap) + ShellQuote(installer);
  std::string shell = "sh -c " + ShellQuote(inner);
  RemoteCommand rc;
  if (form.user == "root") {
    rc.command = std::move(shell);
    rc.stdin_text = request_json;
  } else if (!form.sudo_password.empty()) {
    // The password travels on standard input only, before the request; the
    // empty prompt keeps sudo from writing anything into the exchange.
    rc.command = "sudo -S -p '' " + shell;
    rc.stdin_text.reserve(form.sudo_password.size() + 1 + request_json.size());
    rc.stdin_text.append(form.sudo_password).append("\n").append(request_json);
  } else {
    rc.command = "sudo -n " + shell;
    rc.stdin_text = request_json;
  }
  return rc;
}

std::string EncodeInstallRequest(std::string_view client_public_key, std::string_view hook,
                                 std::string_view id, const std::optional<std::vector<std::string>>& peers,
                                 std::string_view preshared_key, int64_t ssh_port) {
  json::Writer w;
  w.BeginObject();
  w.Key("client_public_key").String(client_public_key);
  w.Key("hook").String(
      Base64Encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(hook.data()), hook.size())));
  w.Key("id").String(id);
  w.Key("peers").StringList(peers);
  w.Key("preshared_key").String(preshared_key);
  if (ssh_port != 0) w.Key("ssh_port").Int(ssh_port);
  w.EndObject();
  return w.Take();
}

// ---- OutputReader ----

Status OutputReader::Feed(std::string_view bytes) {
  size_t room = kMaxInstallerOutput - total_;
  size_t take = std::min(room, bytes.size());
  buf_.append(bytes.substr(0, take));
  total_ += take;
  if (auto st = TakeValues(false); !st) return st;
  if (take < bytes.size()) return Fail(std::string(kBadAnswer));
  return Ok();
}

Status OutputReader::Finish() { return TakeValues(true); }

Status OutputReader::TakeValues(bool at_end) {
  for (;;) {
    if (!in_value_) {
      while (start_ < buf_.size() && json::IsSpace(buf_[start_])) ++start_;
      if (start_ == buf_.size()) break;
      in_value_ = true;
      scan_ = start_;
      depth_ = 0;
      in_string_ = false;
      escaped_ = false;
    }
    std::optional<size_t> end;
    char first = buf_[start_];
    if (first == '{' || first == '[' || first == '"') {
      for (; scan_ < buf_.size() && !end; ++scan_) {
        char c = buf_[scan_];
        if (in_string_) {
          if (escaped_)
            escaped_ = false;
          else if (c == '\\')
            escaped_ = true;
          else if (c == '"') {
            in_string_ = false;
            if (depth_ == 0) end = scan_ + 1;
          }
        } else if (c == '"') {
          in_string_ = true;
        } else if (c == '{' || c == '[') {
          ++depth_;
        } else if (c == '}' || c == ']') {
          if (--depth_ <= 0) end = scan_ + 1;
        }
      }
    } else {
      if (scan_ == start_) ++scan_;  // the first character belongs to the value, whatever it is
      while (scan_ < buf_.size() && !EndsScalar(buf_[scan_])) ++scan_;
      if (scan_ < buf_.size() || at_end) end = scan_;
    }
    if (!end) {
      if (at_end) return Fail(std::string(kBadAnswer));
      break;
    }
    if (auto st = TakeValue(std::string_view(buf_).substr(start_, *end - start_)); !st) return st;
    start_ = *end;
    in_value_ = false;
  }
  // Keep only the unfinished value.
  buf_.erase(0, start_);
  scan_ -= std::min(scan_, start_);
  start_ = 0;
  return Ok();
}

Status OutputReader::TakeValue(std::string_view text) {
  auto value = json::Parse(text);
  if (!value) return Fail(std::string(kBadAnswer));
  std::string stage, error;
  InstallResult r;
  using json::KeyEquals;
  auto st =
      json::ForEachMember(*value, "answer", [&](const std::string& key, const json::Value& v) -> Status {
        if (KeyEquals(key, "stage")) return json::ReadString(v, "stage", stage);
        if (KeyEquals(key, "error")) return json::ReadString(v, "error", error);
        if (KeyEquals(key, "server_ygg")) return json::ReadString(v, "server_ygg", r.server_ygg);
        if (KeyEquals(key, "port")) return json::ReadInt(v, "port", r.port);
        if (KeyEquals(key, "address")) return json::ReadString(v, "address", r.address);
        if (KeyEquals(key, "server_public_key"))
          return json::ReadString(v, "server_public_key", r.server_public_key);
        return Ok();
      });
  if (!st) return Fail(std::string(kBadAnswer));
  if (!stage.empty()) report_(stage);
  if (!error.empty()) return Fail(std::move(error));
  if (!r.server_ygg.empty()) result_ = std::move(r);
  if (stage.empty()) answer_ = std::move(*value);
  return Ok();
}

profile::Profile BuildProfile(const Request& form, const InstallResult& result, std::string_view id,
                              std::string_view private_key, std::string_view preshared_key) {
  profile::Profile p;
  p.version = 1;
  p.id = id;
  p.name = form.name.empty() ? "Quorval · " + form.host : form.name;
  p.server_ygg = result.server_ygg;
  p.port = result.port;
  p.address = result.address;
  p.server_address = "10.89.0.1";
  p.private_key = private_key;
  p.server_public_key = result.server_public_key;
  p.preshared_key = preshared_key;
  p.dns = "1.1.1.1";
  p.mtu = 1200;
  p.peers = form.peers;
  return p;
}

Result<std::vector<std::string>> AnswerChallenge(const std::string& password, size_t questions) {
  // A round without questions asks for nothing: OpenSSH with PAM ends every
  // successful conversation with one, so it is answered, not refused.
  if (questions == 0) return std::vector<std::string>{};
  if (questions != 1) return Fail("многошаговая SSH аутентификация не поддерживается");
  return std::vector<std::string>{password};
}

}  // namespace quorval::provision
