// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/vpn/engine_main.h"

#include <openssl/ssl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "core/engine/session.h"
#include "core/vpn/channel.h"
#include "core/vpn/confine.h"
#include "core/vpn/host.h"
#include "lib/base/wipe.h"

namespace quorval::vpn {
namespace {

// A socket the parent has not answered for in this time counts as refused.
constexpr auto kSocketWait = std::chrono::seconds(10);

class Engine {
 public:
  explicit Engine(int channel) : ch_(channel) {}

  // Reads the parent's messages until the channel ends or it asks to stop; then
  // closes the session, which wakes a Start or Probe in progress.
  void Listen() {
    for (;;) {
      auto m = ReceiveMessage(ch_);
      if (!m) break;
      const std::string op = m->Text("op");
      if (op == "socket") {
        uint64_t id = std::strtoull(m->Text("id").c_str(), nullptr, 10);
        std::string err = m->Text("error");
        int fd = m->TakeFd();
        std::lock_guard lock(mu_);
        if (fd >= 0) {
          replies_.emplace(id, fd);
        } else {
          replies_.emplace(id, Fail(err.empty() ? "socket refused" : err));
        }
        cv_.notify_all();
      } else if (op == "diagnostics") {
        std::lock_guard lock(mu_);
        diagnostics_asked_ = true;
        cv_.notify_all();
      } else if (op == "stop") {
        break;
      }
    }
    std::shared_ptr<engine::Session> session;
    {
      std::lock_guard lock(mu_);
      gone_ = true;
      session = session_;
      cv_.notify_all();
    }
    if (session) session->Close();
  }

  // The opener the overlay links use: the parent makes and marks the socket.
  Result<int> OpenSocket(int domain, int type, int protocol) {
    uint64_t id;
    {
      std::lock_guard lock(mu_);
      if (gone_) return Fail(Error::Closed());
      id = ++next_id_;
    }
    json::Writer w;
    w.BeginObject().Key("op").String("socket").Key("id").Int(static_cast<int64_t>(id));
    w.Key("domain").Int(domain).Key("type").Int(type).Key("protocol").Int(protocol).EndObject();
    if (auto st = SendMessage(ch_, w.str()); !st) return Fail(st.error());
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kSocketWait, [&] { return gone_ || replies_.count(id) != 0; }))
      return Fail("socket: no answer from the supervisor");
    auto it = replies_.find(id);
    if (it == replies_.end()) return Fail(Error::Closed());
    Result<int> out = std::move(it->second);
    replies_.erase(it);
    return out;
  }

  // Keeps the session for Listen; false when a stop came first.
  bool Adopt(std::shared_ptr<engine::Session> s) {
    std::lock_guard lock(mu_);
    session_ = std::move(s);
    return !gone_;
  }

  // Waits for a diagnostics request (true) or the end (false).
  bool NextRequest() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return gone_ || diagnostics_asked_; });
    if (gone_) return false;
    diagnostics_asked_ = false;
    return true;
  }

  void Send(const std::string& op, const std::string& key, const std::string& text) {
    json::Writer w;
    w.BeginObject().Key("op").String(op).Key(key).String(text).EndObject();
    (void)SendMessage(ch_, w.str());
  }

 private:
  int ch_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, Result<int>> replies_;
  std::shared_ptr<engine::Session> session_;
  bool gone_ = false;
  bool diagnostics_asked_ = false;
  uint64_t next_id_ = 0;
};

// The session's life from the start message on; reports each phase to the parent.
void Serve(Engine& engine, const std::string& seed, const profile::Profile& profile, int tun_fd) {
  rawtun::File tun(tun_fd, kTunName);
  engine::SessionOptions options;
  options.open_socket = [&engine](int domain, int type, int protocol) {
    return engine.OpenSocket(domain, type, protocol);
  };
  auto made = engine::Session::New(seed, profile, options);
  if (!made) return engine.Send("failed", "error", made.error().text());
  std::shared_ptr<engine::Session> session = std::move(*made);
  if (!engine.Adopt(session)) return;
  if (auto st = session->Start(std::move(tun)); !st) return engine.Send("failed", "error", st.error().text());
  engine.Send("started", "diagnostics", session->Diagnostics());
  if (auto st = session->Probe(); !st) return engine.Send("failed", "error", st.error().text());
  engine.Send("probed", "diagnostics", session->Diagnostics());
  while (engine.NextRequest()) engine.Send("diagnostics", "text", session->Diagnostics());
}

}  // namespace

int EngineMain(int channel) {
  // The engine parses what public peers send: it never does so as root, even when started
  // by hand (pkexec quorval-core --vpn-engine) instead of by the privileged run.
  if (geteuid() == 0 || getuid() == 0) {
    std::fprintf(stderr, "quorval-core: engine: refusing to run as root\n");
    return 1;
  }
  // What the libraries would read from files later is read now, while files can be opened.
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  tzset();
  // The filter comes before anything from the network is seen.
  if (auto st = ConfineEngine(); !st) {
    std::fprintf(stderr, "quorval-core: engine: %s\n", st.error().text().c_str());
    return 1;
  }
  auto start = ReceiveMessage(channel);
  if (!start || start->Text("op") != "start" || start->fd < 0) return 1;
  profile::Profile profile;
  std::string seed;
  Status decoded = Ok();
  for (const auto& [key, val] : start->value.members) {
    if (key == "profile" && decoded) decoded = profile::FromJSON(val, profile);
    if (key == "seed" && decoded) decoded = json::ReadString(val, "seed", seed);
  }
  json::WipeValue(start->value);
  int tun_fd = start->TakeFd();

  Engine engine(channel);
  if (!decoded) {
    close(tun_fd);
    engine.Send("failed", "error", decoded.error().text());
  } else {
    std::thread listener([&engine] { engine.Listen(); });
    Serve(engine, seed, profile, tun_fd);
    Wipe(seed);
    Wipe(profile.private_key);
    Wipe(profile.preshared_key);
    // After a failure the parent ends the channel once it has read it.
    listener.join();
  }
  return 0;
}

}  // namespace quorval::vpn
