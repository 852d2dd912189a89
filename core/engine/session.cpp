// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/engine/session.h"

#include <cstdarg>
#include <utility>

#include "core/engine/diagnostics.h"
#include "core/overlay/bind.h"
#include "core/overlay/node.h"
#include "core/rawtun/device.h"
#include "lib/base/hex.h"
#include "lib/base/wipe.h"
#include "lib/wireguard/device.h"
#include "lib/ygg/core.h"

namespace quorval::engine {

Result<std::unique_ptr<Session>> Session::New(std::string_view seed_hex, const profile::Profile& profile,
                                              SessionOptions options) {
  if (Status st = profile.Validate(); !st) return Fail(st.error());
  auto seed = HexDecode(seed_hex);
  if (!seed || seed->size() != 32) {
    if (seed) Wipe(*seed);
    return Fail("неверная идентичность узла");
  }
  // Links come up from here on, before the session exists; the keepalives wait for its device.
  auto relink = std::make_shared<RelinkKeepalives>();
  overlay::NodeOptions node_options;
  node_options.open_socket = options.open_socket;
  node_options.on_link_up = [weak = std::weak_ptr<RelinkKeepalives>(relink)] {
    if (auto r = weak.lock()) r->Relinked();
  };
  auto node = overlay::Node::NewNode(*seed, profile.peers.value_or(std::vector<std::string>{}),
                                     std::move(node_options));
  Wipe(*seed);
  if (!node) return Fail(node.error());
  return std::unique_ptr<Session>(new Session(profile, std::move(*node), std::move(relink), options));
}

Session::Session(const profile::Profile& profile, std::unique_ptr<overlay::Node> node,
                 std::shared_ptr<RelinkKeepalives> relink, SessionOptions options)
    : profile_(profile),
      node_(std::move(node)),
      relink_(std::move(relink)),
      events_(std::make_shared<EventList>()),
      life_(Context::WithCancel(Context::Background())),
      options_(options) {
  relink_->Start([this] { SendKeepalives(); });
  // The node started without the peers it could not use: say so where the user looks.
  for (const auto& p : node_->core().Peers()) {
    if (p.skipped) events_->Note("Yggdrasil peer skipped: " + p.uri + ": " + p.last_error);
  }
}

Session::~Session() {
  Close();
  wg_.reset();
  Wipe(profile_.private_key);
  Wipe(profile_.preshared_key);
}

Status Session::Start(rawtun::File tun) {
  std::lock_guard lock(mu_);
  if (closed_ || wg_) {
    (void)tun.Close();
    return Fail("сеанс остановлен или уже запущен");
  }

  wireguard::Logger logger;
  // The device reports errors from its own threads and, during Start, under mu_:
  // the list has its own lock.
  logger.error = [events = events_](const char* format, va_list args) {
    events->Note(FormatMessage(format, args));
  };

  auto adapter = std::make_unique<rawtun::Device>(std::move(tun), static_cast<int>(profile_.mtu));
  adapter->PostEvent(wireguard::TunEvent::kUp);
  rawtun::Device* adapter_view = adapter.get();
  overlay::Node* node = node_.get();
  auto bind = std::make_unique<overlay::Bind>([node](uint16_t port) { return node->ListenUDP(port); });
  auto device = std::make_shared<wireguard::Device>(std::move(adapter), std::move(bind), std::move(logger));

  if (Status st = Configure(*device); !st) {
    device->Close();  // closes the transport and the adapter, and so the TUN file
    return st;
  }
  wg_ = std::move(device);
  adapter_ = adapter_view;
  return Ok();
}

rawtun::Device::OffloadCounts Session::TunOffloads() {
  std::lock_guard lock(mu_);
  return wg_ && adapter_ ? adapter_->Offloads() : rawtun::Device::OffloadCounts{};
}

Status Session::Configure(wireguard::Device& device) {
  auto uapi = profile_.UAPI();  // sets no listen port: the stack picks the overlay UDP port
  if (!uapi) return Fail(uapi.error());
  Status st = device.IpcSet(*uapi);
  Wipe(*uapi);
  if (!st) return st;
  return device.Up();
}

StatsMap Session::Stats() {
  std::shared_ptr<wireguard::Device> device;
  {
    std::lock_guard lock(mu_);
    device = wg_;
  }
  if (!device) return {};
  auto text = device->IpcGet();
  if (!text) return {};
  StatsMap stats = ParseStats(*text);
  Wipe(*text);  // the get text carries the private key
  return stats;
}

wireguard::DeviceStats Session::DeviceDrops() {
  std::shared_ptr<wireguard::Device> device;
  {
    std::lock_guard lock(mu_);
    device = wg_;
  }
  return device ? device->Stats() : wireguard::DeviceStats{};
}

overlay::Node::Drops Session::OverlayDrops() { return node_->drops(); }

void Session::SendKeepalives() {
  std::shared_ptr<wireguard::Device> device;
  {
    std::lock_guard lock(mu_);
    device = wg_;
  }
  if (device) device->SendKeepalives();
}

Status Session::Probe() {
  return WaitForHandshake(life_, options_.probe, [this] { return StatOf(Stats(), kLastHandshake); });
}

std::string Session::Diagnostics() {
  StatsMap stats = Stats();
  std::string events = events_->Joined();
  return FormatDiagnostics(IPv6Text(node_->ip()), stats, node_->Diagnostics(), events);
}

void Session::Close() {
  std::shared_ptr<wireguard::Device> device;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    life_.Cancel();
    device = std::move(wg_);
    adapter_ = nullptr;
  }
  if (device) device->Close();
  node_->Close();
  relink_->Stop();
}

}  // namespace quorval::engine
