// SPDX-License-Identifier: GPL-3.0-or-later
// The server operations beside "fingerprint" and "install": the host key with
// what the remembered keys say of it, and the server's devices (list, revoke).
// Each opens one provisioning connection for the one request, as those do.
#include "cmd/quorval-core/server_ops.h"

#include <chrono>
#include <cstdlib>

#include "cmd/quorval-core/dispatch.h"
#include "core/provision/connection.h"
#include "core/store/store.h"

namespace quorval::core {
namespace {

constexpr auto kProvisionLimit = std::chrono::seconds(1200);
constexpr std::string_view kNoDevice = "устройство не выбрано";

// A device id as profiles carry it: 32 lower-case hexadecimal digits.
bool IsDeviceID(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

provision::KnownHosts KnownHosts() {
  std::string own, user;
  if (auto dir = store::Directory()) own = *dir + "/known_hosts";
  if (const char* home = std::getenv("HOME"); home && *home == '/')
    user = std::string(home) + "/.ssh/known_hosts";
  return provision::KnownHosts(own, user);
}

Status Dispatcher::HostKey(const Request& r, json::Writer& data) {
  auto conn = provision::New(r.server, scripts_);
  if (!conn) return std::unexpected(conn.error());
  (*conn)->UseKnownHosts(KnownHosts());
  Context limited = Context::WithTimeout(service_, kProvisionLimit);
  auto answer = (*conn)->CheckHostKey(limited);
  limited.Cancel();
  (*conn)->Close();
  if (!answer) return std::unexpected(answer.error());
  data.BeginObject()
      .Key("fingerprint")
      .String(answer->key.fingerprint)
      .Key("known")
      .String(provision::KeyStateName(answer->state))
      .Key("type")
      .String(answer->key.type)
      .EndObject();
  return Ok();
}

Status Dispatcher::Clients(const Request& r, json::Writer& data) {
  auto conn = provision::New(r.server, scripts_);
  if (!conn) return std::unexpected(conn.error());
  (*conn)->UseKnownHosts(KnownHosts());
  Context limited = Context::WithTimeout(service_, kProvisionLimit);
  auto devices = (*conn)->Clients(limited, r.approved, SendProgressEvent);
  limited.Cancel();
  (*conn)->Close();
  if (!devices) return std::unexpected(devices.error());
  data.BeginObject().Key("devices").BeginArray();
  for (const auto& d : *devices) {
    // The server knows devices by id only; a profile of this desktop gives the name.
    const profile::Profile* mine = nullptr;
    if (store_.profiles) {
      for (const auto& p : *store_.profiles)
        if (p.id == d.id) mine = &p;
    }
    data.BeginObject()
        .Key("address")
        .String(d.address)
        .Key("handshake")
        .Int(d.handshake)
        .Key("id")
        .String(d.id)
        .Key("local")
        .Bool(mine != nullptr)
        .Key("name")
        .String(mine ? mine->name : std::string())
        .Key("rx")
        .Int(d.rx)
        .Key("tx")
        .Int(d.tx)
        .EndObject();
  }
  data.EndArray().EndObject();
  return Ok();
}

Status Dispatcher::Revoke(const Request& r, json::Writer&) {
  if (!IsDeviceID(r.device)) return Fail(std::string(kNoDevice));
  auto conn = provision::New(r.server, scripts_);
  if (!conn) return std::unexpected(conn.error());
  (*conn)->UseKnownHosts(KnownHosts());
  Context limited = Context::WithTimeout(service_, kProvisionLimit);
  Status st = (*conn)->Revoke(limited, r.approved, r.device, SendProgressEvent);
  limited.Cancel();
  (*conn)->Close();
  return st;
}

}  // namespace quorval::core
