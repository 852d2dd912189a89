// SPDX-License-Identifier: GPL-3.0-or-later
#include "cmd/quorval-core/dispatch.h"

#include <chrono>

#include "cmd/quorval-core/output.h"
#include "cmd/quorval-core/server_ops.h"
#include "core/profile/profile.h"
#include "core/provision/connection.h"
#include "lib/base/wipe.h"

namespace quorval::core {
namespace {

constexpr std::string_view kBadCommand = "неверная команда";
constexpr std::string_view kUnknownCommand = "неизвестная команда";
constexpr std::string_view kNotSelected = "профиль не выбран";
// The bound of one "fingerprint" or "install", from the first dial to the last answer line.
constexpr auto kProvisionLimit = std::chrono::seconds(1200);

void SendProgress(std::string_view text) {
  json::Writer w;
  w.BeginObject().Key("text").String(text).Key("type").String("progress").EndObject();
  Send(w.str());
}

}  // namespace

void SendProgressEvent(std::string_view text) { SendProgress(text); }

std::string Dispatcher::Handle(std::string_view line) {
  auto req = DecodeRequest(line);
  if (!req) {
    json::Writer w;
    w.BeginObject().Key("error").String(kBadCommand).EndObject();
    return w.Take();
  }
  json::Writer data;
  Status st = Ok();
  const std::string& op = req->op;
  if (op == "list") {
    st = List(data);
  } else if (op == "delete") {
    st = Delete(*req, data);
  } else if (op == "vpn") {
    st = Vpn(*req, data);
  } else if (op == "export") {
    st = Export(*req, data);
  } else if (op == "import") {
    st = Import(*req, data);
  } else if (op == "fingerprint") {
    st = Fingerprint(*req, data);
  } else if (op == "install") {
    st = Install(*req, data);
  } else if (op == "hostkey") {
    st = HostKey(*req, data);
  } else if (op == "clients") {
    st = Clients(*req, data);
  } else if (op == "revoke") {
    st = Revoke(*req, data);
  } else {
    st = Fail(std::string(kUnknownCommand));
  }
  if (data.str().empty()) data.Null();

  json::Writer w;
  w.BeginObject().Key("data").Raw(data.str());
  if (!st) w.Key("error").String(st.error().text());
  w.Key("id").Int(req->id);
  w.EndObject();
  return w.Take();
}

Status Dispatcher::List(json::Writer& data) {
  data.BeginObject().Key("profiles").BeginArray();
  if (store_.profiles) {
    for (const auto& p : *store_.profiles) {
      data.BeginObject().Key("id").String(p.id).Key("name").String(p.name).Key("server").String(p.server_ygg);
      data.EndObject();
    }
  }
  data.EndArray().Key("selected").Int(store_.selected).EndObject();
  return Ok();
}

Status Dispatcher::Delete(const Request& r, json::Writer&) {
  if (!InRange(r.index)) return Ok();
  store_.profiles->erase(store_.profiles->begin() + r.index);
  store_.selected = 0;
  return store::Save(store_);
}

Status Dispatcher::Vpn(const Request& r, json::Writer& data) {
  if (!InRange(r.index)) return Fail(std::string(kNotSelected));
  store_.selected = r.index;
  Status saved = store::Save(store_);
  data.BeginObject().Key("profile");
  profile::WriteJSON(data, (*store_.profiles)[r.index]);
  data.Key("seed").String(store_.seed).EndObject();
  return saved;
}

Status Dispatcher::Export(const Request& r, json::Writer& data) {
  if (!InRange(r.index)) return Fail(std::string(kNotSelected));
  auto link = profile::Seal((*store_.profiles)[r.index]);
  data.String(link ? *link : std::string());
  if (!link) return std::unexpected(link.error());
  return Ok();
}

Status Dispatcher::Import(const Request& r, json::Writer&) {
  auto p = profile::Open(r.link);
  if (!p) return std::unexpected(p.error());
  if (auto st = store_.Add(*p); !st) return st;
  return store::Save(store_);
}

// A provisioning connection lives for exactly one request: its time limit is
// released first, then the connection is closed, on every way out.
Status Dispatcher::Fingerprint(const Request& r, json::Writer& data) {
  auto conn = provision::New(r.server, scripts_);
  if (!conn) return std::unexpected(conn.error());
  Context limited = Context::WithTimeout(service_, kProvisionLimit);
  auto fingerprint = (*conn)->Fingerprint(limited);
  limited.Cancel();
  (*conn)->Close();
  data.String(fingerprint ? *fingerprint : std::string());
  if (!fingerprint) return std::unexpected(fingerprint.error());
  return Ok();
}

Status Dispatcher::Install(const Request& r, json::Writer&) {
  auto conn = provision::New(r.server, scripts_);
  if (!conn) return std::unexpected(conn.error());
  (*conn)->UseKnownHosts(KnownHosts());
  Context limited = Context::WithTimeout(service_, kProvisionLimit);
  auto installed = (*conn)->Install(limited, r.approved, SendProgress);
  limited.Cancel();
  (*conn)->Close();
  if (!installed) return std::unexpected(installed.error());
  Status st = store_.Add(*installed);
  Wipe(installed->private_key);
  Wipe(installed->preshared_key);
  if (!st) return st;
  return store::Save(store_);
}

}  // namespace quorval::core
