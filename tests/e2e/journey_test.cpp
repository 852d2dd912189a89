// A user's day, end to end, in namespaces: a Debian server with real sshd,
// sudo, wg, wg-quick over wireguard-go and iptables, reached only through the
// overlay (our test peer stands in for its Yggdrasil daemon); the control
// service asks for the host key and installs the server with the installer
// and hook it carries, and the profile is stored.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/store/store.h"
#include "lib/base/json.h"
#include "tests/cmd/quorval-core/core_process.h"
#include "tests/core/store/temp_dir.h"
#include "tests/e2e/private_mounts.h"
#include "tests/tools/sshd-lab/sshd_lab.h"

namespace quorval {
namespace {

using namespace std::chrono_literals;
using testing::CoreProcess;
using testing::Netns;
using testing::RunCommand;
using testing::SshdLab;
using testing::SshUser;

std::string g_mounts_error = "not started";

constexpr const char* kStandins = QUORVAL_SOURCE_DIR "/tests/core/provision/scripts/standins.py";
constexpr const char* kLanPrefix = "10.202.0.";  // desktops reach the server's overlay peer here
constexpr const char* kInternet = "10.200.0.2";  // the "internet" host beyond the server's uplink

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
  }

  Netns& server() { return lab_->netns(); }
  const SshdLab::OverlayPeer& peer() { return lab_->StartOverlayPeer(""); }

  // A desktop: its own namespace on the server's switch, with nothing else
  // routed, and its own config directory.
  struct Desktop {
    std::unique_ptr<Netns> ns;
    std::unique_ptr<testing::TempDir> home;
    std::string config() const { return home->path() + "/config"; }
  };
  Desktop AddDesktop() {
    int n = static_cast<int>(desktops_made_++) + 2;
    Desktop d{std::make_unique<Netns>("e2e-desk" + std::to_string(n)), std::make_unique<testing::TempDir>()};
    std::string host_if = "qvd" + std::to_string(getpid() % 100000) + "x" + std::to_string(n);
    std::string out;
    EXPECT_EQ(RunCommand({"ip", "link", "add", host_if, "netns", server().name(), "type", "veth", "peer",
                          "name", "eth0", "netns", d.ns->name()},
                         &out),
              0)
        << out;
    EXPECT_EQ(server().Exec({"ip", "link", "set", host_if, "master", "lan0", "up"}), 0);
    EXPECT_EQ(d.ns->Exec({"ip", "address", "add", kLanPrefix + std::to_string(n) + "/24", "dev", "eth0"}), 0);
    EXPECT_EQ(d.ns->Exec({"ip", "link", "set", "eth0", "up"}), 0);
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

  std::string ServerJSON(bool with_key) const {
    const auto& p = lab_->StartOverlayPeer("");
    std::string s = R"({"host":")" + p.address + R"(","port":)" + std::to_string(SshdLab::kPort) +
                    R"(,"user":"deploy","peers":[")" + p.uri + R"("])";
    if (with_key) s += R"(,"private_key":)" + JsonString(key_.private_text);
    return s + "}";
  }

  // Step 2: "fingerprint", then "install" with the fingerprint the user approved.
  // Returns the stored profiles' count after the installation.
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

  std::string OnServer(const std::vector<std::string>& argv) {
    std::string out;
    EXPECT_EQ(lab_->ExecOnServer(argv, &out), 0) << out;
    return out;
  }

  std::unique_ptr<SshdLab> lab_;
  std::unique_ptr<Netns> inet_;
  testing::ClientKey key_;
  size_t desktops_made_ = 0;
};

TEST_F(Journey, FromAnEmptyServerToAConnectedDesktop) {
  // 1–2: the first desktop installs the server over the overlay.
  Desktop first = AddDesktop();
  auto core = StartService(first);
  ASSERT_NO_FATAL_FAILURE(Provision(*core, 1));
  core->CloseStdin();
  EXPECT_EQ(core->Wait(), 0);
  EXPECT_EQ(core->Stderr(), "");

  testing::ScopedEnv config("XDG_CONFIG_HOME", first.config());
  auto stored = store::Load();
  ASSERT_TRUE(stored) << stored.error().text();
  ASSERT_EQ(stored->size(), 1u);
  const profile::Profile& profile = (*stored->profiles)[0];
  EXPECT_TRUE(profile.Validate());
  EXPECT_EQ(profile.server_ygg, peer().address);
  EXPECT_EQ(profile.address, "10.89.0.2/32");
  EXPECT_EQ(profile.peers, std::optional<std::vector<std::string>>({peer().uri}));

  // The server runs its interface with this client, and the hook's rules are in place.
  std::string wg = OnServer({"wg", "show", "quorvals", "dump"});
  EXPECT_TRUE(Contains(wg, "\t10.89.0.2/32\t")) << wg;
  EXPECT_TRUE(Contains(wg, profile.server_public_key)) << wg;
  std::string nat = OnServer({"iptables", "-w", "5", "-t", "nat", "-S"});
  EXPECT_TRUE(Contains(nat, "10.89.0.0/24")) << nat;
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
