// SPDX-License-Identifier: GPL-3.0-or-later
#include "cmd/quorval-core/dispatch.h"

#include "cmd/quorval-core/network.h"
#include "cmd/quorval-core/output.h"
#include "core/profile/profile.h"
#include "lib/base/wipe.h"

namespace quorval::core {
namespace {

constexpr std::string_view kBadCommand = "неверная команда";
constexpr std::string_view kUnknownCommand = "неизвестная команда";
constexpr std::string_view kNotSelected = "профиль не выбран";

void SendProgress(std::string_view text) {
  json::Writer w;
  w.BeginObject().Key("text").String(text).Key("type").String("progress").EndObject();
  Send(w.str());
}

}  // namespace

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

// The server operations run in the network part, loaded here on the first one.
ServerCall Dispatcher::Call(const Request& r) const {
  static const Progress kProgress = SendProgress;
  return ServerCall{r, service_, scripts_ ? &*scripts_ : nullptr, kProgress};
}

Status Dispatcher::Fingerprint(const Request& r, json::Writer& data) {
  auto net = Network();
  if (!net) return std::unexpected(net.error());
  return (*net)->fingerprint(Call(r), data);
}

Status Dispatcher::Install(const Request& r, json::Writer&) {
  auto net = Network();
  if (!net) return std::unexpected(net.error());
  auto installed = (*net)->install(Call(r));
  if (!installed) return std::unexpected(installed.error());
  Status st = store_.Add(*installed);
  Wipe(installed->private_key);
  Wipe(installed->preshared_key);
  if (!st) return st;
  return store::Save(store_);
}

Status Dispatcher::HostKey(const Request& r, json::Writer& data) {
  auto net = Network();
  if (!net) return std::unexpected(net.error());
  return (*net)->host_key(Call(r), data);
}

Status Dispatcher::Clients(const Request& r, json::Writer& data) {
  auto net = Network();
  if (!net) return std::unexpected(net.error());
  return (*net)->clients(Call(r), store_, data);
}

Status Dispatcher::Revoke(const Request& r, json::Writer&) {
  auto net = Network();
  if (!net) return std::unexpected(net.error());
  return (*net)->revoke(Call(r));
}

}  // namespace quorval::core
