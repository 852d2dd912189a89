// SPDX-License-Identifier: GPL-3.0-or-later
#include "bench/tunnel/roads.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "bench/tunnel/measure.h"
#include "core/engine/session.h"
#include "core/rawtun/file.h"
#include "lib/base/hex.h"
#include "lib/base/random.h"
#include "tests/tools/server-ns/lab.h"
#include "tests/tools/server-ns/lab_profile.h"

namespace quorval::bench {
namespace {

using testing::Lab;

// yggdrasil-go in a lab namespace: a fresh config from the binary itself, this
// node's listen address or peer, its TUN; returns its pid and fills its address.
int StartYggGo(Lab& lab, testing::Netns& ns, const std::string& binary, const std::string& name,
               const std::string& listen, const std::string& peer, std::string* address) {
  std::string conf;
  if (testing::RunCommand({binary, "-genconf", "-json"}, &conf) != 0) return -1;
  auto j = nlohmann::json::parse(conf, nullptr, false);
  if (j.is_discarded()) return -1;
  j["Listen"] = listen.empty() ? nlohmann::json::array() : nlohmann::json::array({listen});
  j["Peers"] = peer.empty() ? nlohmann::json::array() : nlohmann::json::array({peer});
  j["MulticastInterfaces"] = nlohmann::json::array();
  j["AdminListen"] = "none";
  j["IfName"] = name;
  j["IfMTU"] = 65535;
  j["NodeInfoPrivacy"] = true;
  const std::string path = lab.workdir() + "/" + name + ".json";
  {
    std::ofstream out(path);
    out << j.dump();
  }
  std::string addr;
  if (testing::RunCommand({binary, "-useconffile", path, "-address"}, &addr) != 0) return -1;
  while (!addr.empty() && (addr.back() == '\n' || addr.back() == ' ')) addr.pop_back();
  *address = addr;
  return ns.Spawn({binary, "-useconffile", path}, lab.workdir() + "/" + name + ".log");
}

// The server's listening yggdrasil-go; fills its address.
bool StartServerYggGo(Lab& lab, const std::string& binary, int* pid, std::string* address) {
  *pid = StartYggGo(lab, lab.server(), binary, "ygs0",
                    "tcp://0.0.0.0:" + std::to_string(testing::kOverlayListenPort), "", address);
  if (*pid <= 0) return false;
  for (int i = 0; i < 100; ++i) {
    std::string ss;
    lab.server().Exec({"ss", "-Hltn", "sport", "=", ":" + std::to_string(testing::kOverlayListenPort)}, &ss);
    if (ss.find(std::to_string(testing::kOverlayListenPort)) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// R1/R2: wireguard-go over yggdrasil-go on both ends.
Figures ReferenceOverYggGo(const Options& o, const std::string& wireguard_go, const std::vector<Dir>& dirs) {
  Lab lab("br");
  if (!lab.ok()) return NotMeasured(lab.error());
  lab.set_wireguard_go(wireguard_go);
  std::string server_addr, client_addr;
  int server_ygg = -1;
  if (!StartServerYggGo(lab, o.ygg_go, &server_ygg, &server_addr))
    return NotMeasured("yggdrasil-go did not start on the server");
  int client_ygg = StartYggGo(
      lab, lab.client(), o.ygg_go, "ygc0", "",
      "tcp://" + std::string(testing::kServerUnderlay) + ":" + std::to_string(testing::kOverlayListenPort),
      &client_addr);
  if (client_ygg <= 0) return NotMeasured("yggdrasil-go did not start on the client");
  bool reachable = false;
  for (int i = 0; i < 40 && !reachable; ++i)
    reachable = lab.client().Exec({"ping", "-6", "-c", "1", "-W", "1", server_addr}) == 0;
  if (!reachable) return NotMeasured("the yggdrasil-go nodes never reached each other");
  auto server = testing::NewWgKeyPair(), client = testing::NewWgKeyPair();
  auto psk = testing::NewPresharedKey();
  std::string endpoint = "[" + server_addr + "]:" + std::to_string(testing::kWireGuardPort);
  if (!lab.StartServerWireguardGo(server, client.public_key, psk, kMtu) ||
      !lab.StartClientWireguardGo(client, server.public_key, psk, endpoint, kMtu))
    return NotMeasured(lab.error());
  return MeasureEach(lab, o.seconds, ClientSide{{client_ygg, lab.client_wg_pid()}, lab.client_wg_name()},
                     dirs);
}

// V: wireguard-go on both ends straight over the veth.
Figures WireguardGoOverVeth(const Options& o, const std::vector<Dir>& dirs) {
  Lab lab("bw");
  if (!lab.ok()) return NotMeasured(lab.error());
  lab.set_wireguard_go(o.wireguard_go);
  auto server = testing::NewWgKeyPair(), client = testing::NewWgKeyPair();
  auto psk = testing::NewPresharedKey();
  std::string endpoint =
      std::string(testing::kServerUnderlay) + ":" + std::to_string(testing::kWireGuardPort);
  if (!lab.StartServerWireguardGo(server, client.public_key, psk, kMtu) ||
      !lab.StartClientWireguardGo(client, server.public_key, psk, endpoint, kMtu))
    return NotMeasured(lab.error());
  return MeasureEach(lab, o.seconds, ClientSide{{lab.client_wg_pid()}, lab.client_wg_name()}, dirs);
}

Figures PlainRouting(const Options& o, const std::vector<Dir>& dirs) {
  Lab lab("bp");
  if (!lab.ok() || !lab.RoutePlain()) return NotMeasured(lab.error());
  return MeasureEach(lab, o.seconds, std::nullopt, dirs);
}

std::string RandomSeed() {
  std::array<uint8_t, 32> b{};
  return RandomBytes(b) ? HexEncode(b) : std::string();
}

// The device's drop counters that grew since `before`.
wireguard::DeviceStats DropsSince(const wireguard::DeviceStats& now, const wireguard::DeviceStats& before) {
  wireguard::DeviceStats d;
  d.tun_read_errors = now.tun_read_errors - before.tun_read_errors;
  d.unroutable = now.unroutable - before.unroutable;
  d.staged_overflow = now.staged_overflow - before.staged_overflow;
  d.staged_flushed = now.staged_flushed - before.staged_flushed;
  d.send_errors = now.send_errors - before.send_errors;
  d.receive_errors = now.receive_errors - before.receive_errors;
  d.handshake_queue_full = now.handshake_queue_full - before.handshake_queue_full;
  d.rejected = now.rejected - before.rejected;
  d.disallowed_source = now.disallowed_source - before.disallowed_source;
  d.tun_write_errors = now.tun_write_errors - before.tun_write_errors;
  return d;
}

const char* LabTag(Server kind) {
  switch (kind) {
    case Server::kOurOverlayOurDevice:
      return "b4";
    case Server::kOurOverlayWireguardGo:
      return "b5";
    case Server::kYggGoWireguardGo:
      return "b3";
    case Server::kYggGoSecondWireguardGo:
      return "b6";
  }
  return "b";
}

}  // namespace

Figures SessionScenario(const Options& o, Server kind, const std::vector<Dir>& dirs) {
  const bool ygg_go = kind == Server::kYggGoWireguardGo || kind == Server::kYggGoSecondWireguardGo;
  Lab lab(LabTag(kind));
  if (!lab.ok()) return NotMeasured(lab.error());
  lab.set_wireguard_go(kind == Server::kYggGoSecondWireguardGo ? o.wireguard_go_2 : o.wireguard_go);
  auto server = testing::NewWgKeyPair(), client = testing::NewWgKeyPair();
  auto psk = testing::NewPresharedKey();
  std::string server_ygg;
  if (ygg_go) {
    int pid = -1;
    if (!StartServerYggGo(lab, o.ygg_go, &pid, &server_ygg))
      return NotMeasured("yggdrasil-go did not start on the server");
  } else if (!lab.StartOverlayPeer()) {
    return NotMeasured(lab.error());
  }
  bool up = kind == Server::kOurOverlayOurDevice
                ? lab.StartServerOurDevice(server, client.public_key, psk, kMtu)
                : lab.StartServerWireguardGo(server, client.public_key, psk, kMtu);
  if (!up) return NotMeasured(lab.error());

  testing::ThreadInNetns in(lab.client());
  if (!in.ok()) return NotMeasured("cannot enter the client namespace");
  auto tun = rawtun::OpenTun("quorval0");
  if (!tun) return NotMeasured(tun.error().text());
  if (!lab.ConfigureClientTun("quorval0", kMtu)) return NotMeasured(lab.error());

  profile::Profile p = testing::LabProfile(lab, "bench", kMtu, client, server, psk);
  if (!server_ygg.empty()) p.server_ygg = server_ygg;
  auto session = engine::Session::New(RandomSeed(), p);
  if (!session) return NotMeasured(session.error().text());
  if (auto st = (*session)->Start(std::move(*tun)); !st) return NotMeasured(st.error().text());
  if (auto st = (*session)->Probe(); !st) return NotMeasured(st.error().text());
  // Our session's own drop counters, over each transfer.
  engine::Session* s = session->get();
  CounterProbe probe = [s] {
    const wireguard::DeviceStats wg0 = s->DeviceDrops();
    const overlay::Node::Drops od0 = s->OverlayDrops();
    const rawtun::Device::OffloadCounts t0 = s->TunOffloads();
    return std::function<void(Figure&, Dir)>([s, wg0, od0, t0](Figure& f, Dir d) {
      // The adapter counts the segments the kernel's super-packets stood for: the exact
      // number of packets that crossed quorval0.
      const rawtun::Device::OffloadCounts t = s->TunOffloads();
      const double up_extra = static_cast<double>((t.segments_cut - t0.segments_cut) -
                                                  (t.super_packets - t0.super_packets));
      const double down_extra = static_cast<double>((t.segments_joined - t0.segments_joined) -
                                                    (t.joined_writes - t0.joined_writes));
      if (f.kernel_packets >= 0 && f.kernel_packets_both >= 0) {
        Rescale(f, f.kernel_packets + (d == Dir::kUp ? up_extra : down_extra),
                f.kernel_packets_both + up_extra + down_extra);
      }
      const wireguard::DeviceStats wg = DropsSince(s->DeviceDrops(), wg0);
      f.drops = wireguard::ToString(wg);
      const overlay::Node::Drops od = s->OverlayDrops();
      f.own_drops = static_cast<long>(wg.Total() + (od.link_send - od0.link_send) +
                                      (od.node_receive - od0.node_receive) + (od.stack_out - od0.stack_out) +
                                      (od.udp_receive - od0.udp_receive));
      f.overlay_drops = "link-send " + std::to_string(od.link_send - od0.link_send) + ", node-receive " +
                        std::to_string(od.node_receive - od0.node_receive) + ", stack-out " +
                        std::to_string(od.stack_out - od0.stack_out) + ", udp-receive " +
                        std::to_string(od.udp_receive - od0.udp_receive);
    });
  };
  Figures f = MeasureEach(lab, o.seconds, ClientSide{{getpid()}, "quorval0", true}, dirs, probe);
  (*session)->Close();
  return f;
}

std::vector<Road> Roads(const Options& o) {
  const std::string no_ygg = "not available (pass --ygg-go PATH to a locally built yggdrasil)";
  const std::string no_second = "not available (pass --wireguard-go-2 PATH, e.g. a build with TUN offloads)";
  auto session = [o](Server kind) {
    return [o, kind](const std::vector<Dir>& dirs) {
      return InChild([&] { return SessionScenario(o, kind, dirs); });
    };
  };
  return {
      {"R1", "R1 wireguard-go over yggdrasil-go, both ends",
       [o](const auto& dirs) { return ReferenceOverYggGo(o, o.wireguard_go, dirs); },
       o.ygg_go.empty() ? no_ygg : ""},
      {"R2", "R2 wireguard-go (2nd build) over yggdrasil-go, both ends",
       [o](const auto& dirs) { return ReferenceOverYggGo(o, o.wireguard_go_2, dirs); },
       o.ygg_go.empty()           ? no_ygg
       : o.wireguard_go_2.empty() ? no_second
                                  : ""},
      {"R3", "R3 our session -> yggdrasil-go + wireguard-go", session(Server::kYggGoWireguardGo),
       o.ygg_go.empty() ? no_ygg : ""},
      {"R6", "R6 our session -> yggdrasil-go + wireguard-go (2nd)", session(Server::kYggGoSecondWireguardGo),
       o.ygg_go.empty()           ? no_ygg
       : o.wireguard_go_2.empty() ? no_second
                                  : ""},
      {"R4", "R4 our session -> our overlay peer + our device", session(Server::kOurOverlayOurDevice), ""},
      {"R5", "R5 our session -> our overlay peer + wireguard-go", session(Server::kOurOverlayWireguardGo),
       ""},
      {"V", "V  wireguard-go both ends, plain veth",
       [o](const auto& dirs) { return WireguardGoOverVeth(o, dirs); }, ""},
      {"P", "P  plain veth routing (limit)", [o](const auto& dirs) { return PlainRouting(o, dirs); }, ""},
  };
}

}  // namespace quorval::bench
