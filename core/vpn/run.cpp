// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/vpn/run.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "core/vpn/cleanup.h"
#include "core/vpn/command.h"
#include "core/vpn/confine.h"
#include "core/vpn/dns.h"
#include "core/vpn/engine_process.h"
#include "core/vpn/guard.h"
#include "core/vpn/host.h"
#include "core/vpn/pin.h"
#include "core/vpn/preflight.h"
#include "core/vpn/routing.h"
#include "core/vpn/state.h"

namespace quorval::vpn {
namespace {

constexpr auto kStatusPeriod = std::chrono::seconds(2);

}  // namespace

Status Run(const Context& ctx, const std::string& seed, const StatusReporter& report,
           profile::Profile profile) {
  if (geteuid() != 0) return Fail("для TUN нужны права администратора");
  if (auto st = profile.Validate(); !st) return st;

  Cleanup cleanup;  // runs newest first on every way out below

  int lock = open(kLockPath, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock < 0) return Fail(Error::FromErrno(errno, std::string("open ") + kLockPath));
  cleanup.Add([lock] { close(lock); });
  if (flock(lock, LOCK_EX | LOCK_NB) != 0) return Fail("Quorval уже подключается");
  cleanup.Add([lock] { flock(lock, LOCK_UN); });

  if (auto st = preflight(); !st) return st;
  auto group = dedicatedGroup();
  if (!group) return Fail(group.error());
  auto user = EnsureEngineUser(*group);
  if (!user) return Fail(user.error());
  // Every socket opened from here on, the overlay links' included, belongs to the
  // group; the ruleset marks its packets by that. glibc applies this to every thread.
  if (setresgid(*group, *group, *group) != 0) return Fail(Error::FromErrno(errno, "setresgid"));

  // The record goes first and away last, so a killed run always leaves it behind.
  if (auto st = WriteState(kStatePath, RunState()); !st) return st;
  cleanup.Add([] { unlink(kStatePath); });

  auto tun = createTUN();
  if (!tun) return Fail(tun.error());
  // Our own copy of the TUN file: quorval0 and its route outlive the engine, and
  // closing this after every other undo removes the interface last.
  auto tun_file = std::make_shared<rawtun::File>(std::move(*tun));
  cleanup.Add([tun_file] { (void)tun_file->Close(); });

  if (auto st = command({"ip", "addr", "add", profile.address, "dev", kTunName}); !st) return st;
  if (auto st = command({"ip", "link", "set", "dev", kTunName, "mtu", std::to_string(profile.mtu), "up"});
      !st)
    return st;

  auto pinned = pinPeers(ctx, profile.peers.value_or(std::vector<std::string>{}));
  if (!pinned) return Fail(pinned.error());
  profile.peers = std::move(*pinned);

  report("Подключение к Yggdrasil…", false, "");
  auto spawned = EngineProcess::Spawn(*user);
  if (!spawned) return Fail(spawned.error());
  std::shared_ptr<EngineProcess> engine = std::move(*spawned);
  cleanup.Add([engine] { engine->Stop(); });
  // The context's end asks the engine to stop at once, which wakes a Start or Probe in
  // progress; the host is undone here afterwards, with quorval0 still up meanwhile.
  auto on_end = ctx.AfterFunc([engine] { engine->RequestStop(); });
  cleanup.Add([on_end]() mutable { on_end.Stop(); });

  if (auto st = engine->Start(profile, seed, tun_file->fd()); !st) return st;
  auto started = engine->WaitPhase(ctx, "started");
  if (!started) return Fail(started.error());
  report("Проверка WireGuard…", false, *started);
  auto probed = engine->WaitPhase(ctx, "probed");
  if (!probed) return Fail(probed.error());
  if (auto err = ctx.Err()) return Fail(*err);

  // The guard is removed after the marking ruleset and the rules: until then nothing
  // leaves outside the tunnel, also while the rest is undone.
  if (auto st = GuardTraffic(*group, cleanup); !st) return st;
  if (auto st = DivertTraffic(*group, cleanup); !st) return st;
  auto undo_dns = manageDNS(profile.dns);
  if (!undo_dns) return Fail(undo_dns.error());
  cleanup.Add(std::move(*undo_dns));

  auto next = Context::Clock::now();
  for (;;) {
    auto diagnostics = engine->Diagnostics(ctx);
    if (!diagnostics) {
      if (ctx.Done()) break;
      return Fail(diagnostics.error());
    }
    report("Подключено", true, *diagnostics);
    next += kStatusPeriod;
    auto now = Context::Clock::now();
    if (next < now) next = now + kStatusPeriod;  // a stalled report does not bunch up the next ones
    if (auto death = engine->WaitEnd(ctx, next - now)) return Fail(*death);
    if (ctx.Done()) break;
  }
  return Ok();
}

}  // namespace quorval::vpn
