// SPDX-License-Identifier: GPL-3.0-or-later
// The journey lab as a test fixture: a server namespace with real sshd, sudo,
// wg-quick over wireguard-go and iptables behind our overlay test peer, its
// Yggdrasil laid out as the package lays it out, an "internet" host beyond its
// uplink, and desktops (own namespace, host and config directory) on a home
// network whose router (with NAT) leads to the server. Used by the journey
// test and its benchmark.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/store/store.h"
#include "lib/base/json.h"
#include "tests/cmd/quorval-core/core_process.h"
#include "tests/core/store/temp_dir.h"
#include "tests/core/vpn/sandbox.h"
#include "tests/e2e/private_mounts.h"
#include "tests/tools/sshd-lab/sshd_lab.h"

namespace quorval {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::CoreProcess;
using testing::Netns;
using testing::RunCommand;
using testing::Sandbox;
using testing::SshdLab;
using testing::SshUser;

std::string g_mounts_error = "not started";

constexpr const char* kStandins = QUORVAL_SOURCE_DIR "/tests/core/provision/scripts/standins.py";
constexpr const char* kLanPrefix = "10.202.0.";       // the desktops' home network; its router is .1
constexpr const char* kRouterWan = "10.204.0.1";      // the router's side of the link to the server
constexpr const char* kServerAddress = "10.204.0.2";  // where desktops reach the server's overlay peer
constexpr const char* kInternet = "10.200.0.2";       // the "internet" host beyond the server's uplink
constexpr const char* kTransfer = QUORVAL_SOURCE_DIR "/tests/e2e/transfer.py";
constexpr const char* kTransferPort = "8080";
constexpr const char* kCoreBinary = QUORVAL_CORE_BIN;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string JsonString(const std::string& text) {
  json::Writer w;
  w.String(text);
  return w.str();
}

// What a real server has that this machine cannot run: apt-get, systemctl
// (which runs wg-quick up/down and yggdrasil.service's ExecStart itself) and the
// key download. Wrappers in /usr/local/sbin (first on sudo's path, and an
// overlay of this test's) hand over to the shared stand-in program, whose
// apt-get installs the Yggdrasil package's programs (stand-ins too) to /usr/bin.
std::string InstallStandins(const std::string& fake, const std::string& ygg_address) {
  mkdir(fake.c_str(), 0755);
  mkdir((fake + "/bin").c_str(), 0755);
  if (!testing::WriteFile(fake + "/ygg-address", ygg_address + "\n")) return "cannot write " + fake;
  mkdir("/usr/local/sbin", 0755);
  for (const char* prog : {"apt-get", "systemctl", "curl"}) {
    std::string link = fake + "/bin/" + prog;
    if (symlink(kStandins, link.c_str()) != 0) return "cannot link " + link;
    std::string wrapper = "#!/bin/sh\nexport QUORVAL_FAKE_DIR=" + fake +
                          " WG_QUICK_USERSPACE_IMPLEMENTATION=wireguard-go\n"
                          "exec /usr/bin/python3 " +
                          link + " \"$@\"\n";
    if (!testing::WriteFile(std::string("/usr/local/sbin/") + prog, wrapper, 0755))
      return "cannot write wrappers";
  }
  return {};
}

class Journey : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::SshdUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    for (const char* tool :
         {"/usr/bin/wg", "/usr/bin/wg-quick", "/usr/bin/wireguard-go", "/usr/sbin/iptables",
          "/usr/bin/nsenter", "/usr/bin/hjson-cli", "/usr/sbin/groupadd"}) {
      if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    }
    if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun on this host";
    ASSERT_EQ(g_mounts_error, "");

    lab_ = std::make_unique<SshdLab>("e2e", std::vector<SshUser>{{"deploy", "", SshUser::Sudo::kNoPassword}});
    ASSERT_EQ(lab_->error(), "");
    key_ = testing::MakeClientKey(lab_->dir(), "ed25519");
    lab_->Authorize("deploy", key_.public_line);

    // The server's uplink to the internet.
    inet_ = std::make_unique<Netns>("e2e-inet");
    ASSERT_TRUE(
        Netns::Link(server(), "wan0", "10.200.0.1/24", *inet_, "eth0", std::string(kInternet) + "/24"));
    ASSERT_EQ(server().Exec({"ip", "route", "add", "default", "via", kInternet}), 0);
    // The desktops' home router: a switch they plug into, NAT towards a link that leads to
    // the server and nowhere else (the internet host is reached only through the tunnel).
    router_ = std::make_unique<Netns>("e2e-router");
    ASSERT_TRUE(Netns::Link(*router_, "wan0", std::string(kRouterWan) + "/24", server(), "isp0",
                            std::string(kServerAddress) + "/24"));
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {"ip", "link", "add", "lan0", "type", "bridge"},
             {"ip", "address", "add", std::string(kLanPrefix) + "1/24", "dev", "lan0"},
             {"ip", "link", "set", "lan0", "up"},
             {"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"},
             {"iptables", "-w", "5", "-t", "nat", "-A", "POSTROUTING", "-o", "wan0", "-j", "MASQUERADE"}})
      ASSERT_EQ(router_->Exec(argv), 0);

    const auto& peer =
        lab_->StartOverlayPeer(QUORVAL_BINARY_DIR "/tests/tools/ygg-peer/ygg-peer", kServerAddress);
    ASSERT_FALSE(peer.address.empty()) << peer.log;
    ASSERT_EQ(InstallStandins(lab_->dir() + "/fake", peer.address), "");
    ASSERT_EQ(lab_->Start("ed25519"), "");
    ASSERT_EQ(InstallServerYggdrasil(peer.uri), "");

    std::string log = lab_->dir() + "/transfer-serve.log";
    inet_->Spawn({"python3", kTransfer, "serve", kTransferPort}, log);
    for (int i = 0; i < 200 && !Contains(testing::ReadFile(log), "ready"); ++i)
      std::this_thread::sleep_for(25ms);
    ASSERT_TRUE(Contains(testing::ReadFile(log), "ready")) << testing::ReadFile(log);
  }

  void TearDown() override {
    // What the server's logins left running (wireguard-go daemonises) goes with its namespace.
    if (lab_) {
      std::string pids;
      RunCommand({"ip", "netns", "pids", server().name()}, &pids);
      std::istringstream list(pids);
      for (int pid; list >> pid;) kill(pid, SIGKILL);
    }
  }

  Netns& server() { return lab_->netns(); }
  const SshdLab::OverlayPeer& peer() { return lab_->StartOverlayPeer(""); }

  // The server's Yggdrasil as the package lays it out: programs in /usr/bin,
  // yggdrasil.service running /usr/bin/yggdrasil -useconffile
  // /etc/yggdrasil/yggdrasil.conf, the admin socket
  // /var/run/yggdrasil/yggdrasil.sock. Its node (the overlay test peer here)
  // takes peerings where the desktops dial it and has no peers of its own.
  std::string InstallServerYggdrasil(const std::string& listen_uri) {
    std::string out;
    if (lab_->ExecOnServer({"/usr/local/sbin/apt-get", "install", "-y", "yggdrasil"}, &out) != 0)
      return "installing the package: " + out;
    std::string key;
    for (int i = 0; i < 64; ++i) key += "5e";
    std::string config = "{\n  # the node of this server\n  PrivateKey: " + key +
                         "\n  Peers: []\n  Listen: [\n    " + listen_uri +
                         "\n  ]\n  MulticastInterfaces: []\n  IfName: qvssh0\n}\n";
    if (lab_->ExecOnServer({"python3", "-c", "import sys; open(sys.argv[1], 'w').write(sys.argv[2])",
                            "/etc/yggdrasil/yggdrasil.conf", config},
                           &out) != 0)
      return "writing the node's configuration: " + out;
    if (lab_->ExecOnServer({"/usr/local/sbin/systemctl", "restart", "yggdrasil"}, &out) != 0)
      return "restarting the node: " + out;
    return {};
  }

  // A desktop: its own namespace on the home network, whose router leads only
  // to the server, its own host (private /etc and /run) and its own config directory.
  struct Desktop {
    std::unique_ptr<Netns> ns;
    std::unique_ptr<testing::TempDir> home;
    std::unique_ptr<Sandbox> host;
    std::string config() const { return home->path() + "/config"; }
  };
  std::unique_ptr<Desktop> AddDesktop() {
    int n = static_cast<int>(desktops_made_++) + 2;
    auto d = std::make_unique<Desktop>();
    d->ns = std::make_unique<Netns>("e2e-desk" + std::to_string(n));
    d->home = std::make_unique<testing::TempDir>();
    std::string host_if = "qvd" + std::to_string(getpid() % 100000) + "x" + std::to_string(n);
    std::string out;
    EXPECT_EQ(RunCommand({"ip", "link", "add", host_if, "netns", router_->name(), "type", "veth", "peer",
                          "name", "eth0", "netns", d->ns->name()},
                         &out),
              0)
        << out;
    EXPECT_EQ(router_->Exec({"ip", "link", "set", host_if, "master", "lan0", "up"}), 0);
    EXPECT_EQ(d->ns->Exec({"ip", "address", "add", kLanPrefix + std::to_string(n) + "/24", "dev", "eth0"}),
              0);
    EXPECT_EQ(d->ns->Exec({"ip", "link", "set", "eth0", "up"}), 0);
    EXPECT_EQ(d->ns->Exec({"ip", "route", "add", "default", "via", std::string(kLanPrefix) + "1"}), 0);
    d->host = std::make_unique<Sandbox>(*d->ns);
    EXPECT_TRUE(d->host->ok());
    // A resolver nothing answers: whatever DNS the run sets up is its own.
    std::filesystem::remove(d->host->Path("/etc/resolv.conf"));
    EXPECT_TRUE(d->host->WriteFile("/etc/resolv.conf", "nameserver 127.0.0.1\n"));
    return d;
  }

  // The control service of a desktop, started inside its namespace.
  std::unique_ptr<CoreProcess> StartService(const Desktop& d) {
    int home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    EXPECT_TRUE(d.ns->EnterThisThread());
    auto core =
        std::make_unique<CoreProcess>(std::vector<std::string>{}, d.config(), d.home->path() + "/stderr");
    setns(home, CLONE_NEWNET);
    close(home);
    return core;
  }

  std::string ServerJSON(bool with_key) {
    std::string s = R"({"host":")" + peer().address + R"(","port":)" + std::to_string(SshdLab::kPort) +
                    R"(,"user":"deploy","peers":[")" + peer().uri + R"("])";
    if (with_key) s += R"(,"private_key":)" + JsonString(key_.private_text);
    return s + "}";
  }

  // "fingerprint", then "install" with the fingerprint the user approved.
  void Provision(CoreProcess& core, int first_id) {
    std::string fp = lab_->HostFingerprint("ed25519");
    auto start = std::chrono::steady_clock::now();
    core.Write(R"({"id":)" + std::to_string(first_id) + R"(,"op":"fingerprint","server":)" +
               ServerJSON(false) + "}\n");
    ASSERT_EQ(core.ReadLine(90s).value_or(""),
              R"({"data":")" + fp + R"(","id":)" + std::to_string(first_id) + "}");
    timings_.fingerprint = std::chrono::steady_clock::now() - start;
    start = std::chrono::steady_clock::now();
    core.Write(R"({"id":)" + std::to_string(first_id + 1) + R"(,"op":"install","server":)" +
               ServerJSON(true) + R"(,"approved":")" + fp + "\"}\n");
    std::vector<std::string> progress;
    std::string answer;
    while (auto line = core.ReadLine(180s)) {
      if (Contains(*line, R"("type":"progress")")) {
        progress.push_back(*line);
        continue;
      }
      answer = *line;
      break;
    }
    timings_.install = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(answer, R"({"data":null,"id":)" + std::to_string(first_id + 1) + "}")
        << core.Stderr() << "\nsshd: " << lab_->Log();
    // The installer's own stages reached the user.
    ASSERT_FALSE(progress.empty());
    EXPECT_TRUE(Contains(progress.back(), "WireGuard")) << progress.back();
  }

  // What the desktop hands the privileged core: the "data" of a "vpn" answer.
  std::string VpnInput(CoreProcess& core, int id) {
    std::string answer = core.Ask(R"({"id":)" + std::to_string(id) + R"(,"op":"vpn","index":0})");
    std::string head = R"({"data":)", tail = R"(,"id":)" + std::to_string(id) + "}";
    EXPECT_TRUE(answer.starts_with(head + "{") && answer.ends_with(tail)) << answer;
    if (!answer.starts_with(head) || !answer.ends_with(tail)) return {};
    return answer.substr(head.size(), answer.size() - head.size() - tail.size());
  }

  // Starts `quorval-core --vpn` in the desktop's host and waits for "Подключено".
  std::unique_ptr<Child> Connect(Desktop& d, const std::string& input) {
    auto start = std::chrono::steady_clock::now();
    auto vpn = d.host->Start({kCoreBinary, "--vpn"});
    EXPECT_TRUE(vpn);
    if (!vpn) return nullptr;
    vpn->Write(input + "\n");
    std::string seen;
    while (auto line = vpn->ReadLine(90s)) {
      seen += *line + "\n";
      if (Contains(*line, "\"error\"")) break;
      if (Contains(*line, "\"connected\":true")) {
        timings_.connect = std::chrono::steady_clock::now() - start;
        return vpn;
      }
    }
    ADD_FAILURE() << "not connected:\n" << seen << "stderr: " << vpn->Stderr();
    return nullptr;
  }

  // Ends a run the way the desktop program does (end of its input) and checks it ended cleanly.
  void Disconnect(std::unique_ptr<Child> vpn) {
    vpn->CloseStdin();
    std::string rest;
    while (auto line = vpn->ReadLine(30s)) rest += *line + "\n";
    EXPECT_FALSE(Contains(rest, "\"error\"")) << rest;
    EXPECT_EQ(vpn->Wait(), 0) << vpn->Stderr();
  }

  // A plain program on the desktop fetches `bytes` from the internet host and checks each one.
  std::string Fetch(Desktop& d, int bytes) {
    std::string out;
    d.host->Exec({"python3", kTransfer, "fetch", kInternet, kTransferPort, std::to_string(bytes)}, &out);
    return out;
  }

  // Everything of a desktop's network and resolver a connection may touch.
  std::string HostState(Desktop& d) {
    // The kernel's duplicate address detection changes the addresses and routes of a fresh
    // namespace by itself for a moment (a tentative link-local address, then its route):
    // the state compared is the settled one.
    for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
      std::string addresses;
      d.ns->Exec({"ip", "address", "show"}, &addresses);
      if (addresses.find(" tentative") == std::string::npos) break;
      std::this_thread::sleep_for(50ms);
    }
    std::string state;
    for (const auto& argv :
         std::vector<std::vector<std::string>>{{"ip", "-d", "link", "show"},
                                               {"ip", "address", "show"},
                                               {"ip", "-4", "route", "show", "table", "all"},
                                               {"ip", "-6", "route", "show", "table", "all"},
                                               {"ip", "-4", "rule", "show"},
                                               {"ip", "-6", "rule", "show"},
                                               {"nft", "list", "ruleset"}}) {
      std::string out;
      d.ns->Exec(argv, &out);
      state += "$";
      for (const auto& a : argv) state += " " + a;
      state += "\n" + out;
    }
    std::error_code ec;
    auto kind = std::filesystem::symlink_status(d.host->Path("/etc/resolv.conf"), ec).type();
    state +=
        "resolv.conf (" + std::to_string(static_cast<int>(kind)) + "):\n" + d.host->Read("/etc/resolv.conf");
    return state;
  }

  std::string OnServer(const std::vector<std::string>& argv) {
    std::string out;
    EXPECT_EQ(lab_->ExecOnServer(argv, &out), 0) << out;
    return out;
  }

  // Seconds since the server last completed a handshake with this key; -1 when never.
  long HandshakeAge(const std::string& public_key) {
    std::istringstream lines(OnServer({"wg", "show", "quorvals", "latest-handshakes"}));
    std::string key;
    long when = 0;
    while (lines >> key >> when) {
      if (key == public_key) return when == 0 ? -1 : static_cast<long>(std::time(nullptr)) - when;
    }
    return -1;
  }

  // The hook's lasting state on the server: forwarding and the rules of the tables it uses.
  std::string HookState() {
    std::string state = OnServer({"sysctl", "-n", "net.ipv4.ip_forward"});
    for (const char* table : {"filter", "nat", "mangle"}) {
      state += OnServer({"iptables", "-w", "5", "-t", table, "-S"});
      state += OnServer({"ip6tables", "-w", "5", "-t", table, "-S"});
    }
    return state;
  }

  // systemctl as the server has it (our stand-in running wg-quick).
  void ServerUnit(const std::string& verb) {
    OnServer({"/usr/local/sbin/systemctl", verb, "wg-quick@quorvals"});
  }

  // How long the last "fingerprint", "install" and connection took.
  struct Timings {
    std::chrono::duration<double> fingerprint{}, install{}, connect{};
  };
  Timings timings_;

  std::unique_ptr<SshdLab> lab_;
  std::unique_ptr<Netns> inet_;
  std::unique_ptr<Netns> router_;
  testing::ClientKey key_;
  size_t desktops_made_ = 0;
};

std::string PublicKeyOf(const std::string& private_key) {
  std::string out;
  testing::RunShell("printf '%s\\n' '" + private_key + "' | wg pubkey", &out);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

profile::Profile StoredProfile(const std::string& config_dir) {
  testing::ScopedEnv config("XDG_CONFIG_HOME", config_dir);
  auto stored = store::Load();
  EXPECT_TRUE(stored) << stored.error().text();
  if (!stored || stored->size() != 1) {
    ADD_FAILURE() << "expected one stored profile";
    return {};
  }
  return (*stored->profiles)[0];
}

}  // namespace
}  // namespace quorval
