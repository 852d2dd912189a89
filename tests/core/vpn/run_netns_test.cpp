// SPDX-License-Identifier: GPL-3.0-or-later
// The privileged core connecting for real in the lab: status sequence, exact
// ruleset, routing and DNS while connected, no traffic around the tunnel, and
// the host restored on every way the run can be told to stop.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <thread>

#include "core/vpn/routing.h"
#include "tests/core/vpn/run_fixture.h"

namespace quorval::testing {
namespace {

using namespace std::chrono_literals;

int64_t SentBytes(const std::string& diagnostics) {
  std::smatch m;
  if (!std::regex_search(diagnostics, m, std::regex("sent=(\\d+)"))) return -1;
  return std::stoll(m[1]);
}

// Connects from the client namespace (outside the core) to the internet echo.
std::string EchoFrom(Lab& lab, const std::string& host, int timeout_s = 3) {
  std::string out;
  lab.client().Exec({"python3", "-c",
                     "import socket,sys\n"
                     "try:\n"
                     " s=socket.create_connection((sys.argv[1],8080),timeout=" +
                         std::to_string(timeout_s) +
                         ")\n"
                         " print(s.recv(100).decode().strip())\n"
                         "except Exception as e:\n"
                         " print('failed:', type(e).__name__)\n",
                     host},
                    &out);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

gid_t SandboxGroup(const Sandbox& sandbox) {
  std::ifstream in(sandbox.Path("/etc/group"));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("quorval:"))
      return static_cast<gid_t>(std::stoul(line.substr(line.find(':', 8) + 1)));
  }
  return 0;
}

TEST_F(VpnLabTest, ConnectedRunDivertsEverythingAndRestoresTheHost) {
  // The resolver file is a symbolic link, as on many desktops; it must be that link again afterwards.
  std::filesystem::create_directories(sandbox_->Path("/run/resolvconf"));
  ASSERT_TRUE(sandbox_->WriteFile("/run/resolvconf/resolv.conf", kClientResolver));
  std::filesystem::remove(sandbox_->Path("/etc/resolv.conf"));
  std::filesystem::create_symlink("../run/resolvconf/resolv.conf", sandbox_->Path("/etc/resolv.conf"));
  ASSERT_EQ(lab_->client().Exec({"ip", "-6", "route", "add", "200::/7", "via", "2001:db8:251::1"}), 0);

  // nft records the ruleset it is fed, then does the real work.
  std::string fed = sandbox_->scratch() + "/ruleset-fed";
  std::string bin = StandIns({{"nft", "if [ \"$1\" = -f ]; then tee " + fed +
                                          " | exec /usr/sbin/nft \"$@\"; fi\n"
                                          "exec /usr/sbin/nft \"$@\"\n"}});
  auto core = StartCore(bin);
  std::vector<VpnEvent> events;
  ASSERT_TRUE(WaitConnected(*core, &events)) << core->Stderr();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].text, "Подключение к Yggdrasil…");
  EXPECT_FALSE(events[0].connected);
  EXPECT_EQ(events[0].diagnostics, "");
  EXPECT_EQ(events[1].text, "Проверка WireGuard…");
  EXPECT_FALSE(events[1].connected);
  EXPECT_TRUE(events[1].diagnostics.starts_with("Ygg IP: 2")) << events[1].diagnostics;
  EXPECT_EQ(events[2].text, "Подключено");

  // Another program's IPv4 goes through the tunnel: the internet sees the server's address.
  EXPECT_EQ(EchoFrom(*lab_, kInternetHost), kServerUnderlay);
  // IPv6 around the tunnel is refused at once (the packet is dropped on its way out, so a
  // datagram fails with EPERM and a TCP connect never gets an answer); towards the overlay
  // range it leaves.
  std::string sent6;
  EXPECT_EQ(lab_->client().Exec({"python3", "-c",
                                 "import socket\n"
                                 "s=socket.socket(socket.AF_INET6,socket.SOCK_DGRAM)\n"
                                 "try:\n"
                                 " s.sendto(b'x',('" +
                                     std::string(kInternetHost6) +
                                     "',9)); print('sent')\n"
                                     "except PermissionError: print('refused')\n"
                                     "s.sendto(b'x',('201::1',9)); print('sent to overlay')\n"},
                                &sent6),
            0);
  EXPECT_EQ(sent6, "refused\nsent to overlay\n");
  EXPECT_EQ(EchoFrom(*lab_, kInternetHost6, 2), "failed: TimeoutError");
  // A connection opened from the tunnel's side towards the client is dropped (no refusal comes back).
  std::string inbound;
  lab_->server().Exec({"python3", "-c",
                       "import socket\n"
                       "try:\n"
                       " socket.create_connection(('10.89.0.2',9000),timeout=2); print('connected')\n"
                       "except Exception as e:\n"
                       " print(type(e).__name__)\n"},
                      &inbound);
  EXPECT_TRUE(inbound.starts_with("TimeoutError") || inbound.starts_with("timeout")) << inbound;

  // "Подключено" repeats about every 2 s with fresh counts: skip the reports queued
  // meanwhile, then the next two come about 2 s apart and show the traffic above.
  while (core->ReadLine(100ms)) {
  }
  std::vector<VpnEvent> fresh;
  for (int i = 0; i < 2; ++i) {
    auto line = core->ReadLine(5s);
    ASSERT_TRUE(line);
    auto e = ParseEvent(*line);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->text, "Подключено");
    EXPECT_TRUE(e->connected);
    fresh.push_back(*e);
  }
  EXPECT_GT(SentBytes(fresh[0].diagnostics), SentBytes(events[2].diagnostics)) << fresh[0].diagnostics;

  // The ruleset: exactly the text fed to nft, for the group the run made.
  gid_t gid = SandboxGroup(*sandbox_);
  ASSERT_NE(gid, 0u);
  EXPECT_LT(gid, 1000u) << "a system group";
  {
    std::ifstream in(fed);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, vpn::Ruleset(gid));
  }
  std::string kernel = Client({"nft", "list", "table", "inet", "quorval_client"});
  for (const std::string& want :
       {"meta skgid " + std::to_string(gid) + " meta mark set 0x0000ca80 ct mark set 0x0000ca80",
        std::string("ct mark 0x0000ca80 meta mark set ct mark"),
        "meta nfproto ipv6 meta skgid " + std::to_string(gid) + " accept",
        std::string("ip6 daddr { ::1, 200::/7, fe80::/10, ff00::/8 } accept"),
        std::string("reject with icmpv6 port-unreachable"),
        std::string("iifname \"quorval0\" ct state established,related accept"),
        std::string("iifname \"quorval0\" drop")}) {
    EXPECT_NE(kernel.find(want), std::string::npos) << want << "\n" << kernel;
  }
  std::string rules = Client({"ip", "-4", "rule", "show"});
  EXPECT_NE(rules.find("28000:\tfrom all lookup main suppress_prefixlength 0"), std::string::npos) << rules;
  EXPECT_NE(rules.find("28010:\tnot from all fwmark 0xca80 lookup 51840"), std::string::npos) << rules;
  EXPECT_EQ(Client({"ip", "-4", "route", "show", "table", "51840"}), "default dev quorval0 scope link \n");
  // DNS: the path holds a regular file of three lines during the run.
  struct stat st;
  ASSERT_EQ(lstat(sandbox_->Path("/etc/resolv.conf").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(sandbox_->Read("/etc/resolv.conf"),
            "# Quorval active session\nnameserver 10.89.0.1\noptions timeout:2 attempts:2\n");

  // Nothing of the client left the uplink except the overlay link to the pinned peer address
  // (and the overlay range, which the guard lets through).
  auto counts = lab_->ClientUplinkCounts();
  EXPECT_GT(counts.overlay, 0);
  EXPECT_EQ(counts.other, 0);
  EXPECT_GT(counts.ygg, 0);

  core->Signal(SIGTERM);
  std::this_thread::sleep_for(50ms);
  core->Signal(SIGTERM);  // during the teardown: changes nothing
  core->Signal(SIGHUP);
  std::string rest;
  while (auto line = core->ReadLine(20s)) rest += *line + "\n";
  EXPECT_EQ(rest.find("\"error\""), std::string::npos) << rest;
  EXPECT_EQ(core->Wait(), 0) << core->Stderr();
  EXPECT_EQ(HostLeftovers(), "");
  char target[256] = {};
  ASSERT_GT(readlink(sandbox_->Path("/etc/resolv.conf").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "../run/resolvconf/resolv.conf");
  EXPECT_EQ(sandbox_->Read("/run/resolvconf/resolv.conf"), kClientResolver);
  EXPECT_EQ(Client({"sysctl", "-n", "net.ipv4.conf.all.src_valid_mark"}), "1\n");
  EXPECT_TRUE(std::filesystem::exists(sandbox_->Path("/run/quorval-client.lock")));
}

// Every way to stop ends with status 0, no "error" event and the host as it was.
TEST_F(VpnLabTest, EveryStopRestoresTheHost) {
  const std::string before = sandbox_->Read("/etc/resolv.conf");
  for (int how : {SIGINT, SIGHUP, 0}) {
    SCOPED_TRACE(how == 0 ? std::string("end of input") : strsignal(how));
    auto core = StartCore();
    ASSERT_TRUE(WaitConnected(*core)) << core->Stderr();
    EXPECT_EQ(EchoFrom(*lab_, kInternetHost), kServerUnderlay);
    if (how == 0) {
      core->CloseStdin();
    } else {
      core->Signal(how);
    }
    std::string rest;
    while (auto line = core->ReadLine(20s)) rest += *line + "\n";
    EXPECT_EQ(rest.find("\"error\""), std::string::npos) << rest;
    EXPECT_EQ(core->Wait(), 0) << core->Stderr();
    EXPECT_EQ(HostLeftovers(), "");
    EXPECT_EQ(sandbox_->Read("/etc/resolv.conf"), before);
    // Without the tunnel the client reaches the internet plainly again.
    EXPECT_EQ(EchoFrom(*lab_, kInternetHost), kClientUnderlay);
  }
}

// Our own WireGuard device as the server, in place of wireguard-go.
class VpnLabOurServerTest : public VpnLabTest {
 protected:
  bool StartServerWireGuard() override {
    return lab_->StartServerOurDevice(server_, client_.public_key, psk_, 1200);
  }
};

TEST_F(VpnLabOurServerTest, ConnectsThroughOurServer) {
  auto core = StartCore();
  ASSERT_TRUE(WaitConnected(*core));
  EXPECT_EQ(EchoFrom(*lab_, kInternetHost), kServerUnderlay);
  EXPECT_EQ(lab_->ClientUplinkCounts().other, 0);
  core->Signal(SIGTERM);
  EXPECT_EQ(core->Wait(), 0);
  EXPECT_EQ(HostLeftovers(), "");
}

}  // namespace
}  // namespace quorval::testing
