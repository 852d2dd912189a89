// SPDX-License-Identifier: GPL-3.0-or-later
// The server operations: the host-key fingerprint, the installation, the host
// key with what the remembered keys say of it, and the server's devices (list,
// revoke). Each opens one provisioning connection for the one request: its time
// limit is released first, then the connection is closed, on every way out.
#include "cmd/quorval-core/server_ops.h"

#include <chrono>
#include <cstdlib>

#include "cmd/quorval-core/output.h"
#include "cmd/quorval-core/vpn_mode.h"
#include "core/provision/connection.h"
#include "core/store/store.h"
#include "core/vpn/engine_main.h"
#include "core/vpn/recover.h"

namespace quorval::core {
namespace {

// The bound of one operation, from the first dial to the last answer line.
constexpr auto kProvisionLimit = std::chrono::seconds(1200);
constexpr std::string_view kNoDevice = "устройство не выбрано";

// A device id as profiles carry it: 32 lower-case hexadecimal digits.
bool IsDeviceID(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Result<std::unique_ptr<provision::Connection>> Open(const ServerCall& call) {
  return provision::New(call.request.server, call.scripts ? *call.scripts : provision::BuiltInScripts());
}

Status Fingerprint(const ServerCall& call, json::Writer& data) {
  auto conn = Open(call);
  if (!conn) return std::unexpected(conn.error());
  Context limited = Context::WithTimeout(call.service, kProvisionLimit);
  auto fingerprint = (*conn)->Fingerprint(limited);
  limited.Cancel();
  (*conn)->Close();
  data.String(fingerprint ? *fingerprint : std::string());
  if (!fingerprint) return std::unexpected(fingerprint.error());
  return Ok();
}

Result<profile::Profile> Install(const ServerCall& call) {
  auto conn = Open(call);
  if (!conn) return std::unexpected(conn.error());
  (*conn)->UseKnownHosts(KnownHosts());
  Context limited = Context::WithTimeout(call.service, kProvisionLimit);
  auto installed = (*conn)->Install(limited, call.request.approved, call.progress);
  limited.Cancel();
  (*conn)->Close();
  return installed;
}

Status HostKey(const ServerCall& call, json::Writer& data) {
  auto conn = Open(call);
  if (!conn) return std::unexpected(conn.error());
  (*conn)->UseKnownHosts(KnownHosts());
  Context limited = Context::WithTimeout(call.service, kProvisionLimit);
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

Status Clients(const ServerCall& call, const store::Store& store, json::Writer& data) {
  auto conn = Open(call);
  if (!conn) return std::unexpected(conn.error());
  (*conn)->UseKnownHosts(KnownHosts());
  Context limited = Context::WithTimeout(call.service, kProvisionLimit);
  auto devices = (*conn)->Clients(limited, call.request.approved, call.progress);
  limited.Cancel();
  (*conn)->Close();
  if (!devices) return std::unexpected(devices.error());
  data.BeginObject().Key("devices").BeginArray();
  for (const auto& d : *devices) {
    // The server knows devices by id only; a profile of this desktop gives the name.
    const profile::Profile* mine = nullptr;
    if (store.profiles) {
      for (const auto& p : *store.profiles)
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

Status Revoke(const ServerCall& call) {
  if (!IsDeviceID(call.request.device)) return Fail(std::string(kNoDevice));
  auto conn = Open(call);
  if (!conn) return std::unexpected(conn.error());
  (*conn)->UseKnownHosts(KnownHosts());
  Context limited = Context::WithTimeout(call.service, kProvisionLimit);
  Status st = (*conn)->Revoke(limited, call.request.approved, call.request.device, call.progress);
  limited.Cancel();
  (*conn)->Close();
  return st;
}

int VpnMode() { return ExitStatus(RootVPN()); }
int EngineMode(int channel) { return vpn::EngineMain(channel); }
int RecoverMode() { return ExitStatus(vpn::RecoverHost()); }

}  // namespace

provision::KnownHosts KnownHosts() {
  std::string own, user;
  if (auto dir = store::Directory()) own = *dir + "/known_hosts";
  if (const char* home = std::getenv("HOME"); home && *home == '/')
    user = std::string(home) + "/.ssh/known_hosts";
  return provision::KnownHosts(own, user);
}

const NetworkOps& NetworkTable() {
  static const NetworkOps kTable{QUORVAL_NETWORK_BUILD,
                                 Fingerprint,
                                 Install,
                                 HostKey,
                                 Clients,
                                 Revoke,
                                 VpnMode,
                                 EngineMode,
                                 RecoverMode};
  return kTable;
}

}  // namespace quorval::core
