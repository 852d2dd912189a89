// A user's day, end to end, in namespaces: a Debian server with real sshd,
// sudo, wg, wg-quick over wireguard-go and iptables, reached only through the
// overlay (our test peer stands in for its Yggdrasil daemon); the control
// service asks for the host key and installs the server with the installer
// and hook it carries, and the profile is stored. Desktops then connect with
// the privileged core, each in its own host (private /etc and /run), and a
// plain program's transfer reaches an "internet" beyond the server.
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
constexpr const char* kLanPrefix = "10.202.0.";  // desktops reach the server's overlay peer here
constexpr const char* kInternet = "10.200.0.2";  // the "internet" host beyond the server's uplink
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
// (which runs wg-quick up/down itself), the key download and the Yggdrasil
// daemon's programs. Wrappers in /usr/local/sbin (first on sudo's path, and an
// overlay of this test's) hand over to the shared stand-in program.
std::string InstallStandins(const std::string& fake, const std::string& ygg_address) {
  mkdir(fake.c_str(), 0755);
  mkdir((fake + "/bin").c_str(), 0755);
  mkdir((fake + "/installed-bin").c_str(), 0755);
  if (!testing::WriteFile(fake + "/ygg-address", ygg_address + "\n")) return "cannot write " + fake;
  mkdir("/usr/local/sbin", 0755);
  for (const char* prog : {"apt-get", "systemctl", "curl", "yggdrasil", "yggdrasilctl"}) {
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
    for (const char* tool : {"/usr/bin/wg", "/usr/bin/wg-quick", "/usr/bin/wireguard-go",
                             "/usr/sbin/iptables", "/usr/bin/nsenter"}) {
      if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    }
    if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun on this host";
    ASSERT_EQ(g_mounts_error, "");

    lab_ = std::make_unique<SshdLab>("e2e", std::vector<SshUser>{{"deploy", "", SshUser::Sudo::kNoPassword}});
    ASSERT_EQ(lab_->error(), "");
    key_ = testing::MakeClientKey(lab_->dir(), "ed25519");
    lab_->Authorize("deploy", key_.public_line);

    // The server's uplink to the internet, and a switch its desktops plug into.
    inet_ = std::make_unique<Netns>("e2e-inet");
    ASSERT_TRUE(
        Netns::Link(server(), "wan0", "10.200.0.1/24", *inet_, "eth0", std::string(kInternet) + "/24"));
    ASSERT_EQ(server().Exec({"ip", "route", "add", "default", "via", kInternet}), 0);
    ASSERT_EQ(server().Exec({"ip", "link", "add", "lan0", "type", "bridge"}), 0);
    ASSERT_EQ(server().Exec({"ip", "address", "add", std::string(kLanPrefix) + "1/24", "dev", "lan0"}), 0);
    ASSERT_EQ(server().Exec({"ip", "link", "set", "lan0", "up"}), 0);

    const auto& peer = lab_->StartOverlayPeer(QUORVAL_BINARY_DIR "/tests/tools/ygg-peer/ygg-peer",
                                              std::string(kLanPrefix) + "1");
    ASSERT_FALSE(peer.address.empty()) << peer.log;
    ASSERT_EQ(InstallStandins(lab_->dir() + "/fake", peer.address), "");
    ASSERT_EQ(lab_->Start("ed25519"), "");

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

  // A desktop: its own namespace on the server's switch with nothing else
  // routed, its own host (private /etc and /run) and its own config directory.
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
    EXPECT_EQ(RunCommand({"ip", "link", "add", host_if, "netns", server().name(), "type", "veth", "peer",
                          "name", "eth0", "netns", d->ns->name()},
                         &out),
              0)
        << out;
    EXPECT_EQ(server().Exec({"ip", "link", "set", host_if, "master", "lan0", "up"}), 0);
    EXPECT_EQ(d->ns->Exec({"ip", "address", "add", kLanPrefix + std::to_string(n) + "/24", "dev", "eth0"}),
              0);
    EXPECT_EQ(d->ns->Exec({"ip", "link", "set", "eth0", "up"}), 0);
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
    core.Write(R"({"id":)" + std::to_string(first_id) + R"(,"op":"fingerprint","server":)" +
               ServerJSON(false) + "}\n");
    ASSERT_EQ(core.ReadLine(90s).value_or(""),
              R"({"data":")" + fp + R"(","id":)" + std::to_string(first_id) + "}");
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
    auto vpn = d.host->Start({kCoreBinary, "--vpn"});
    EXPECT_TRUE(vpn);
    if (!vpn) return nullptr;
    vpn->Write(input + "\n");
    std::string seen;
    while (auto line = vpn->ReadLine(90s)) {
      seen += *line + "\n";
      if (Contains(*line, "\"error\"")) break;
      if (Contains(*line, "\"connected\":true")) return vpn;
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

  std::unique_ptr<SshdLab> lab_;
  std::unique_ptr<Netns> inet_;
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

TEST_F(Journey, FromAnEmptyServerToConnectedDesktops) {
  constexpr int kTransferBytes = 4 << 20;

  // Every desktop's host first: a host's holder process is forked from this one and
  // keeps copies of the pipes open at that moment, which would hide a later end of input.
  auto first = AddDesktop();
  auto second = AddDesktop();
  auto third = AddDesktop();

  // The first desktop installs the server over the overlay; the profile is stored.
  auto service = StartService(*first);
  ASSERT_NO_FATAL_FAILURE(Provision(*service, 1));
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
  // Bytes still flow well after the installation ended, on the same connection.
  long long at_end = 0, later = 0;
  for (auto until = std::chrono::steady_clock::now() + 500ms; std::chrono::steady_clock::now() < until;) {
    auto line = stream->ReadLine(1s);
    ASSERT_TRUE(line && line->starts_with("bytes ")) << line.value_or("(nothing)");
    at_end = std::stoll(line->substr(6));
  }
  std::this_thread::sleep_for(1s);
  stream->Signal(SIGTERM);
  std::string last;
  while (auto line = stream->ReadLine(20s)) last = *line;
  ASSERT_TRUE(last.starts_with("ok ")) << last;
  later = std::stoll(last.substr(3));
  EXPECT_GT(later, at_end + 512 * 1024) << "the transfer stalled after the installation";
  EXPECT_EQ(stream->Wait(), 0);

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
