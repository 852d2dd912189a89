// SPDX-License-Identifier: GPL-3.0-or-later
// Install: the second pass over SSH, which runs the installer on the server.

#include "core/provision/connection.h"
#include "core/provision/exchange.h"
#include "core/provision/remote_run.h"
#include "lib/base/defer.h"
#include "lib/base/wipe.h"

namespace quorval::provision {
namespace {

constexpr size_t kMaxApproved = 128;
constexpr std::string_view kNotFinished =
    "установка по SSH не завершена; проверьте sudo/root и наличие Python 3 на сервере";

}  // namespace

Result<profile::Profile> Connection::Install(const Context& ctx, std::string_view approved,
                                             const std::function<void(std::string_view)>& progress) {
  if (!approved.starts_with("SHA256:") || approved.size() > kMaxApproved)
    return Fail("подтвердите отпечаток SSH сервера");
  auto login = Login(ctx, approved, false, "SSH ключ сервера изменился; установка остановлена", progress);
  if (!login) return std::unexpected(login.error());

  auto keys = profile::NewKey();
  if (!keys) return std::unexpected(keys.error());
  Defer wipe_keys{[&] { Wipe(keys->private_key); }};
  std::string preshared = profile::RandomKey();
  Defer wipe_preshared{[&] { Wipe(preshared); }};
  std::string id = profile::NewID();

  // Over the overlay, the SSH port this installation came through stays open there.
  std::string request =
      EncodeInstallRequest(keys->public_key, scripts_.hook, id, r_.peers, preshared, overlay() ? r_.port : 0);
  RemoteCommand remote = BuildCommand(r_, scripts_.installer, request);
  Wipe(request);

  OutputReader reader(progress);
  if (auto st = RunRemote(ctx, *(*login)->client, remote, reader, kNotFinished); !st)
    return std::unexpected(st.error());

  static const InstallResult kNone;
  const InstallResult& result = reader.result() ? *reader.result() : kNone;
  profile::Profile p = BuildProfile(r_, result, id, keys->private_key, preshared);
  if (auto st = p.Validate(); !st) {
    Wipe(p.private_key);
    Wipe(p.preshared_key);
    return std::unexpected(st.error());
  }
  return p;
}

}  // namespace quorval::provision
