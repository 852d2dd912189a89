// SPDX-License-Identifier: GPL-3.0-or-later
// A user's day, end to end, in namespaces: a Debian server with real sshd,
// sudo, wg, wg-quick over wireguard-go and iptables, reached only through the
// overlay (our test peer stands in for its Yggdrasil daemon, laid out as the
// package lays it out); the control service asks for the host key and installs
// the server with the installer and hook it carries, and the profile is
// stored. Desktops behind a home router then connect with the privileged core,
// each in its own host (private /etc and /run), and a plain program's transfer
// reaches an "internet" beyond the server.
#include <cstdio>

#include "tests/e2e/journey_fixture.h"

namespace quorval {
namespace {

TEST_F(Journey, FromAnEmptyServerToConnectedDesktops) {
  constexpr int kTransferBytes = 4 << 20;

  // Every desktop's host first: a host's holder process is forked from this one and
  // keeps copies of the pipes open at that moment, which would hide a later end of input.
  auto first = AddDesktop();
  auto second = AddDesktop();
  auto third = AddDesktop();

  // The first desktop installs the server over the overlay; the profile is stored.
  const std::string node_config = OnServer({"cat", "/etc/yggdrasil/yggdrasil.conf"});
  auto service = StartService(*first);
  ASSERT_NO_FATAL_FAILURE(Provision(*service, 1));
  // The desktop's peer is the server's own node: its configuration stays as it was.
  EXPECT_EQ(OnServer({"cat", "/etc/yggdrasil/yggdrasil.conf"}), node_config);
  EXPECT_EQ(OnServer({"ls", "/etc/yggdrasil"}), "yggdrasil.conf\n");
  const profile::Profile profile = StoredProfile(first->config());
  EXPECT_TRUE(profile.Validate());
  EXPECT_EQ(profile.server_ygg, peer().address);
  EXPECT_EQ(profile.address, "10.89.0.2/32");
  EXPECT_EQ(profile.peers, std::optional<std::vector<std::string>>({peer().uri}));
  std::string wg = OnServer({"wg", "show", "quorvals", "dump"});
  EXPECT_TRUE(Contains(wg, "\t10.89.0.2/32\t")) << wg;
  EXPECT_TRUE(Contains(wg, profile.server_public_key)) << wg;
  EXPECT_TRUE(Contains(OnServer({"iptables", "-w", "5", "-t", "nat", "-S"}), "10.89.0.0/24"));

  // It connects; a plain program's transfer reaches the internet through the tunnel
  // (the desktop has no other route there) and the server saw a fresh handshake.
  const std::string first_before = HostState(*first);
  EXPECT_FALSE(Fetch(*first, 1024).starts_with("ok ")) << "the internet is reachable without the tunnel";
  auto first_vpn = Connect(*first, VpnInput(*service, 3));
  ASSERT_TRUE(first_vpn);
  EXPECT_TRUE(Fetch(*first, kTransferBytes).starts_with("ok " + std::to_string(kTransferBytes) + " "));
  const std::string first_key = PublicKeyOf(profile.private_key);
  long age = HandshakeAge(first_key);
  EXPECT_GE(age, 0) << OnServer({"wg", "show", "quorvals"});
  EXPECT_LT(age, 120);

  // A second desktop installs the same server while the first keeps a transfer going
  // across the server's configuration sync.
  auto stream = first->host->Start({"python3", kTransfer, "stream", kInternet, kTransferPort});
  ASSERT_TRUE(stream);
  ASSERT_TRUE(stream->ReadLine(30s).value_or("").starts_with("bytes")) << stream->Stderr();
  {
    auto second_service = StartService(*second);
    ASSERT_NO_FATAL_FAILURE(Provision(*second_service, 1));
    second_service->CloseStdin();
    EXPECT_EQ(second_service->Wait(), 0);
  }
  EXPECT_EQ(StoredProfile(second->config()).address, "10.89.0.3/32");
  EXPECT_TRUE(Contains(OnServer({"wg", "show", "quorvals", "allowed-ips"}), "10.89.0.3/32"));
  // Bytes still flow well after the installation ended, on the same connection (the
  // tool itself ends with an error on a closed connection, a wrong byte or a 15 s stall).
  long long at_end = 0, now = 0;
  while (auto queued = stream->ReadLine(5ms)) {  // reports that waited in the pipe
    ASSERT_TRUE(queued->starts_with("bytes ")) << *queued;
    at_end = now = std::stoll(queued->substr(6));
  }
  for (auto until = std::chrono::steady_clock::now() + 60s;
       std::chrono::steady_clock::now() < until && now < at_end + 512 * 1024;) {
    auto line = stream->ReadLine(20s);
    ASSERT_TRUE(line && line->starts_with("bytes ")) << line.value_or("(nothing)");
    now = std::stoll(line->substr(6));
  }
  EXPECT_GE(now, at_end + 512 * 1024) << "the transfer stalled after the installation";

  // The server's Yggdrasil daemon restarts under the same transfer, as `systemctl restart
  // yggdrasil` restarts it: SIGTERM, then the same program with the same key and listener.
  // The desktop's overlay link drops and is dialled again through its router; the transfer
  // goes on byte-exact on the same connection, and the run stays "Подключено" throughout.
  auto statuses_connected = [&](std::chrono::milliseconds wait) {
    std::string seen;
    for (; auto line = first_vpn->ReadLine(wait); wait = 5ms) {
      seen += *line + "\n";
      EXPECT_TRUE(Contains(*line, R"("connected":true)") && Contains(*line, R"("text":"Подключено")"))
          << *line;
    }
    return !seen.empty();
  };
  statuses_connected(5ms);  // those reported since connecting
  auto read_bytes = [&](std::chrono::milliseconds wait) {
    auto line = stream->ReadLine(wait);
    if (!line) return false;
    EXPECT_TRUE(line->starts_with("bytes ")) << *line;
    if (!line->starts_with("bytes ")) return false;
    now = std::stoll(line->substr(6));
    return true;
  };
  const auto restarted = std::chrono::steady_clock::now();
  ASSERT_TRUE(lab_->RestartOverlayPeer()) << peer().log;
  const auto back =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - restarted);
  EXPECT_EQ(peer().address, profile.server_ygg);
  while (read_bytes(5ms)) {  // what arrived before the link went down
  }
  const long long at_restart = now;
  // Nothing is printed while the transfer stalls. Without the redial it stalls for good; with it,
  // it resumes at one of the internet host's TCP retransmissions (about 3, 7 or 14 s), printed below.
  while (now < at_restart + 512 * 1024 && std::chrono::steady_clock::now() - restarted < 30s) read_bytes(1s);
  const auto resumed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - restarted);
  ASSERT_GE(now, at_restart + 512 * 1024) << "the transfer did not resume after the overlay daemon's restart";
  std::printf("overlay daemon restarted: back after %lld ms, the transfer resumed after %lld ms\n",
              static_cast<long long>(back.count()), static_cast<long long>(resumed.count()));
  statuses_connected(5ms);  // those of the outage
  EXPECT_TRUE(statuses_connected(5s)) << "no status after the transfer resumed";

  stream->Signal(SIGTERM);
  std::string last;
  while (auto line = stream->ReadLine(20s)) last = *line;
  ASSERT_TRUE(last.starts_with("ok ")) << last;
  EXPECT_EQ(stream->Wait(), 0);

  // The second desktop connects too; the first lists the server's devices (its key was
  // remembered by its installation, so no fingerprint travels) and revokes the second one:
  // the second's tunnel stops while the first stays connected and gets through.
  auto second_service = StartService(*second);
  auto second_vpn = Connect(*second, VpnInput(*second_service, 1));
  ASSERT_TRUE(second_vpn);
  EXPECT_TRUE(Fetch(*second, 1 << 20).starts_with("ok ")) << "second desktop before revocation";
  const profile::Profile second_profile = StoredProfile(second->config());
  const std::string second_key = PublicKeyOf(second_profile.private_key);
  auto answer = [&](const std::string& request) {
    std::string line = service->Ask(request);
    while (Contains(line, R"("type":"progress")")) line = service->ReadLine(180s).value_or("");
    return line;
  };
  const std::string devices = answer(R"({"id":10,"op":"clients","server":)" + ServerJSON(true) + "}");
  EXPECT_TRUE(devices.starts_with(R"({"data":{"devices":[{"address":"10.89.0.2","handshake":)")) << devices;
  EXPECT_TRUE(
      Contains(devices, R"("id":")" + profile.id + R"(","local":true,"name":")" + profile.name + "\""))
      << devices;
  EXPECT_TRUE(Contains(devices, R"("id":")" + second_profile.id + R"(","local":false,"name":"","rx":)"))
      << devices;
  EXPECT_EQ(answer(R"({"id":11,"op":"revoke","device":")" + second_profile.id + R"(","server":)" +
                   ServerJSON(true) + "}"),
            R"({"data":null,"id":11})");
  EXPECT_FALSE(Contains(OnServer({"wg", "show", "quorvals", "peers"}), second_key));
  EXPECT_FALSE(Fetch(*second, 1024).starts_with("ok ")) << "the revoked desktop still gets through";
  EXPECT_EQ(HandshakeAge(second_key), -1) << "the revoked desktop is still a peer";
  std::string first_after;
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    first_after = Fetch(*first, kTransferBytes);
    if (first_after.starts_with("ok ")) break;
  }
  EXPECT_TRUE(first_after.starts_with("ok " + std::to_string(kTransferBytes) + " "))
      << "the first desktop after the revocation: " << first_after;
  statuses_connected(5ms);
  Disconnect(std::move(second_vpn));
  second_service->CloseStdin();
  EXPECT_EQ(second_service->Wait(), 0);
  // Installing again over the overlay (its SSH port stays open there) keeps the revoked device out.
  ASSERT_NO_FATAL_FAILURE(Provision(*service, 12));
  const std::string peers_now = OnServer({"wg", "show", "quorvals", "allowed-ips"});
  EXPECT_FALSE(Contains(peers_now, second_key)) << peers_now;
  EXPECT_TRUE(Contains(peers_now, "10.89.0.3/32")) << "the revoked address is handed out again";

  // The share link, imported by another desktop's own control service.
  std::string link = service->Ask(R"({"id":4,"op":"export","index":0})");
  ASSERT_TRUE(link.starts_with(R"({"data":"ygg://)")) << link;
  link = link.substr(9, link.find('"', 9) - 9);
  service->CloseStdin();
  EXPECT_EQ(service->Wait(), 0);
  EXPECT_EQ(service->Stderr(), "");
  auto third_service = StartService(*third);
  ASSERT_EQ(third_service->Ask(R"({"id":1,"op":"import","link":")" + link + R"("})"),
            R"({"data":null,"id":1})");
  EXPECT_EQ(StoredProfile(third->config()), profile);

  // The first desktop disconnects: its host is exactly as before. (One profile is
  // used on two desktops only here, one after the other.)
  Disconnect(std::move(first_vpn));
  EXPECT_EQ(HostState(*first), first_before);

  const std::string third_before = HostState(*third);
  auto third_vpn = Connect(*third, VpnInput(*third_service, 2));
  ASSERT_TRUE(third_vpn);
  EXPECT_TRUE(Fetch(*third, kTransferBytes).starts_with("ok ")) << "imported profile";

  // The server's interface goes down and up again (a restart of its unit): the
  // hook's forwarding and rules come back the same, and the connected desktop
  // gets through again without reconnecting.
  const std::string hook_state = HookState();
  ServerUnit("stop");
  EXPECT_FALSE(Contains(OnServer({"ip", "link", "show"}), "quorvals"));
  ServerUnit("start");
  EXPECT_EQ(HookState(), hook_state);
  // The restarted server has no session: the desktop's WireGuard makes a new handshake
  // once its data goes unanswered (keepalive plus rekey timeouts, about 15 s).
  std::string after;
  for (auto until = std::chrono::steady_clock::now() + 90s; std::chrono::steady_clock::now() < until;) {
    after = Fetch(*third, 1 << 20);
    if (after.starts_with("ok ")) break;
  }
  EXPECT_TRUE(after.starts_with("ok ")) << "after the server's restart: " << after;

  Disconnect(std::move(third_vpn));
  EXPECT_EQ(HostState(*third), third_before);
  third_service->CloseStdin();
  EXPECT_EQ(third_service->Wait(), 0);
}

}  // namespace
}  // namespace quorval

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Before any thread exists: a mount namespace can only be left alone by a
  // single-threaded process.
  quorval::g_mounts_error = quorval::testing::EnterPrivateMounts();
  return RUN_ALL_TESTS();
}
