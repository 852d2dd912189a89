#include "core/vpn/run.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/engine/session.h"
#include "core/vpn/cleanup.h"
#include "core/vpn/command.h"
#include "core/vpn/dns.h"
#include "core/vpn/host.h"
#include "core/vpn/pin.h"
#include "core/vpn/preflight.h"
#include "core/vpn/routing.h"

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
  // Every socket opened from here on, the overlay node's included, belongs to the
  // group; the ruleset marks its packets by that. glibc applies this to every thread.
  if (setresgid(*group, *group, *group) != 0) return Fail(Error::FromErrno(errno, "setresgid"));

  auto tun = createTUN();
  if (!tun) return Fail(tun.error());
  // The session takes the file over at Start; until then closing it here removes quorval0.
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
  engine::SessionOptions options;
  options.open_socket = markedSocket;
  auto made = engine::Session::New(seed, profile, options);
  if (!made) return Fail(made.error());
  std::shared_ptr<engine::Session> session = std::move(*made);
  cleanup.Add([session] { session->Close(); });
  // Closing on the context's end wakes a Start or Probe in progress. Withdrawing it
  // waits for a close already under way, so the session is down before the lock goes.
  struct OnEnd {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Context::AfterHandle handle;
  };
  auto on_end = std::make_shared<OnEnd>();
  on_end->handle = ctx.AfterFunc([weak = std::weak_ptr<engine::Session>(session), on_end] {
    if (auto s = weak.lock()) s->Close();
    std::lock_guard lock(on_end->mu);
    on_end->done = true;
    on_end->cv.notify_all();
  });
  cleanup.Add([on_end] {
    if (on_end->handle.Stop()) return;
    std::unique_lock lock(on_end->mu);
    on_end->cv.wait(lock, [&] { return on_end->done; });
  });

  if (auto st = session->Start(std::move(*tun_file)); !st) return st;
  report("Проверка WireGuard…", false, session->Diagnostics());
  if (auto st = session->Probe(); !st) return st;
  if (auto err = ctx.Err()) return Fail(*err);

  if (auto st = divertTraffic(*group, cleanup); !st) return st;
  auto undo_dns = manageDNS(profile.dns);
  if (!undo_dns) return Fail(undo_dns.error());
  cleanup.Add(std::move(*undo_dns));

  auto next = Context::Clock::now();
  for (;;) {
    report("Подключено", true, session->Diagnostics());
    next += kStatusPeriod;
    auto now = Context::Clock::now();
    if (next < now) next = now + kStatusPeriod;  // a stalled report does not bunch up the next ones
    if (ctx.WaitFor(next - now)) break;
  }
  return Ok();
}

}  // namespace quorval::vpn
