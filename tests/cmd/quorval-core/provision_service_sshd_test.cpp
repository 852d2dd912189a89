// SPDX-License-Identifier: GPL-3.0-or-later
// "fingerprint" and "install" through the control service against real sshd
// in a network namespace: a forked copy of the service carries scripted installers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <thread>

#include "cmd/quorval-core/output.h"
#include "cmd/quorval-core/serve.h"
#include "core/provision/known_hosts.h"
#include "core/store/store.h"
#include "lib/base/json.h"
#include "tests/cmd/quorval-core/core_process.h"
#include "tests/core/profile/fixtures.h"
#include "tests/core/store/temp_dir.h"
#include "tests/tools/sshd-lab/sshd_lab.h"

namespace quorval {
namespace {

using testing::CoreProcess;
using testing::ScopedEnv;
using testing::SshdLab;
using testing::SshUser;
using testing::TempDir;

std::string ServerJSON(const std::string& host, int port, const std::string& user,
                       const std::string& extra = "") {
  return R"({"host":")" + host + R"(","port":)" + std::to_string(port) + R"(,"user":")" + user +
         R"(","peers":["tls://ygg.example.net:443"])" + extra + "}";
}

std::string Ask(CoreProcess& core, int id, const std::string& op, const std::string& server,
                const std::string& approved = "") {
  std::string line = R"({"id":)" + std::to_string(id) + R"(,"op":")" + op + R"(","server":)" + server;
  if (!approved.empty()) line += R"(,"approved":")" + approved + "\"";
  return core.Ask(line + "}");
}

class ServiceBase : public ::testing::Test {
 protected:
  ServiceBase() : env_("XDG_CONFIG_HOME", tmp_.path() + "/config") {}
  TempDir tmp_;
  ScopedEnv env_;
};

const std::string kServerKey = "aGVsbG8gd29ybGQgaGVsbG8gd29ybGQgaGVsbG8gISE=";
const std::string kGoodInstaller =
    "import json, sys\nsys.stdin.read()\n"
    "for s in ['первый', 'второй']:\n    print(json.dumps({'stage': s}), flush=True)\n"
    "print(json.dumps({'server_ygg': '201:abcd::1', 'port': 51840, 'address': '10.89.0.2/32', "
    "'server_public_key': '" +
    kServerKey + "'}))\n";
const std::string kSlowInstaller =
    "import json, sys, time\nsys.stdin.read()\nprint(json.dumps({'stage': 'working'}), "
    "flush=True)\ntime.sleep(120)\n";

class ProvisionServiceSshd : public ServiceBase {
 protected:
  void SetUp() override {
    if (auto why = testing::SshdUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    lab_ = std::make_unique<SshdLab>("svc", std::vector<SshUser>{{"root", "", SshUser::Sudo::kNone}});
    ASSERT_EQ(lab_->error(), "");
    key_ = testing::MakeClientKey(lab_->dir(), "ed25519");
    lab_->Authorize("root", key_.public_line);
    ASSERT_EQ(lab_->Start("ed25519"), "");
    home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(lab_->netns().EnterThisThread());
  }
  void TearDown() override {
    if (home_ >= 0) {
      setns(home_, CLONE_NEWNET);
      close(home_);
    }
    lab_.reset();
  }

  // The control service in a forked copy of this test (inside the namespace), carrying `installer`.
  std::unique_ptr<CoreProcess> StartService(const std::string& installer) {
    provision::Scripts scripts{installer, "# hook\n"};
    return std::make_unique<CoreProcess>(
        [scripts] {
          signal(SIGPIPE, SIG_IGN);
          return core::ExitStatus(core::Serve(scripts));
        },
        tmp_.path() + "/stderr");
  }

  std::string Server() const {
    std::string key = key_.private_text;
    json::Writer w;
    w.String(key);
    return ServerJSON("127.0.0.1", SshdLab::kPort, "root", ",\"private_key\":" + w.str());
  }

  std::unique_ptr<SshdLab> lab_;
  testing::ClientKey key_;
  int home_ = -1;
};

TEST_F(ProvisionServiceSshd, FingerprintThenInstallStoresTheProfile) {
  auto core = StartService(kGoodInstaller);
  std::string fp = lab_->HostFingerprint("ed25519");
  EXPECT_EQ(Ask(*core, 1, "fingerprint", ServerJSON("127.0.0.1", SshdLab::kPort, "root")),
            R"({"data":")" + fp + R"(","id":1})");
  EXPECT_EQ(Ask(*core, 2, "install", Server(), fp),
            R"({"text":"SSH: подключение и аутентификация…","type":"progress"})");
  EXPECT_EQ(core->ReadLine().value_or(""), R"({"text":"первый","type":"progress"})");
  EXPECT_EQ(core->ReadLine().value_or(""), R"({"text":"второй","type":"progress"})");
  EXPECT_EQ(core->ReadLine(std::chrono::seconds(60)).value_or(""), R"({"data":null,"id":2})");
  std::string list = core->Ask(R"({"id":3,"op":"list"})");
  EXPECT_NE(list.find(R"(","name":"Quorval · 127.0.0.1","server":"201:abcd::1"}],"selected":0},"id":3})"),
            std::string::npos)
      << list;
  core->CloseStdin();
  EXPECT_EQ(core->Wait(), 0);
  auto stored = store::Load();
  ASSERT_TRUE(stored) << stored.error().text();
  ASSERT_EQ(stored->size(), 1u);
  const profile::Profile& p = (*stored->profiles)[0];
  EXPECT_TRUE(p.Validate());
  EXPECT_EQ(p.name, "Quorval · 127.0.0.1");
  EXPECT_EQ(p.server_public_key, kServerKey);
  EXPECT_EQ(stored->selected, 0);
  // Nothing secret went to standard error.
  EXPECT_EQ(core->Stderr(), "");
}

TEST_F(ProvisionServiceSshd, FullStoreStoresNothing) {
  store::Store full = store::Fresh();
  for (int i = 1; i <= 100; ++i) {
    char id[33];
    std::snprintf(id, sizeof id, "%032x", i);
    ASSERT_TRUE(full.Add(testing::ValidProfile(id)));
  }
  ASSERT_TRUE(store::Save(full));
  auto core = StartService(kGoodInstaller);
  Ask(*core, 1, "install", Server(), lab_->HostFingerprint("ed25519"));
  std::string answer;
  while (auto line = core->ReadLine(std::chrono::seconds(60))) {
    if (line->find("\"progress\"") == std::string::npos) {
      answer = *line;
      break;
    }
  }
  EXPECT_EQ(answer, R"({"data":null,"error":"слишком много профилей","id":1})");
  core->CloseStdin();
  EXPECT_EQ(core->Wait(), 0);
  auto stored = store::Load();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 100u);
  EXPECT_EQ(*stored->profiles, *full.profiles);
}

TEST_F(ProvisionServiceSshd, ClosingInputCancelsAnInstallation) {
  auto core = StartService(kSlowInstaller);
  Ask(*core, 7, "install", Server(), lab_->HostFingerprint("ed25519"));
  EXPECT_EQ(core->ReadLine(std::chrono::seconds(60)).value_or(""), R"({"text":"working","type":"progress"})");
  core->CloseStdin();
  EXPECT_EQ(core->ReadRest(), R"({"data":null,"error":"context canceled","id":7})"
                              "\n");
  EXPECT_EQ(core->Wait(), 0);
  auto stored = store::Load();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 0u);
}

// An installer that answers all three actions; it keeps the ids it registered.
std::string ActionsInstaller(const std::string& dir) {
  return "import json, sys\n"
         "req = json.loads(sys.stdin.read())\n"
         "db = '" +
         dir +
         "/ids'\n"
         "action = req.get('action', 'install')\n"
         "if action == 'install':\n"
         "    open(db, 'a').write(req['id'] + '\\n')\n"
         "    print(json.dumps({'server_ygg': '201:abcd::1', 'port': 51840, 'address': '10.89.0.2/32', "
         "'server_public_key': '" +
         kServerKey +
         "'}))\n"
         "elif action == 'clients':\n"
         "    ids = open(db).read().split() + ['e' * 32]\n"
         "    print(json.dumps({'clients': [{'id': i, 'address': '10.89.0.%d' % (n + 2), 'handshake': 7 * n, "
         "'rx': n, 'tx': 2 * n} for n, i in enumerate(ids)]}))\n"
         "elif action == 'revoke':\n"
         "    print(json.dumps({'revoked': req['id']}))\n";
}

std::string Answer(CoreProcess& core) {
  while (auto line = core.ReadLine(std::chrono::seconds(60))) {
    if (line->find("\"progress\"") == std::string::npos) return *line;
  }
  return "";
}

TEST_F(ProvisionServiceSshd, HostKeyIsRememberedAndDevicesAreListedAndRevoked) {
  ScopedEnv home("HOME", tmp_.path());
  auto core = StartService(ActionsInstaller(tmp_.path()));
  const std::string fp = lab_->HostFingerprint("ed25519");
  const std::string bare = ServerJSON("127.0.0.1", SshdLab::kPort, "root");
  EXPECT_EQ(Ask(*core, 1, "hostkey", bare),
            R"({"data":{"fingerprint":")" + fp + R"(","known":"new","type":"ssh-ed25519"},"id":1})");
  // The existing answer stays as it was.
  EXPECT_EQ(Ask(*core, 2, "fingerprint", bare), R"({"data":")" + fp + R"(","id":2})");
  // Unapproved and not remembered: no device list.
  core->Ask(R"({"id":3,"op":"clients","server":)" + Server() + "}");
  EXPECT_EQ(Answer(*core), R"({"data":null,"error":"SSH: подтвердите отпечаток SSH сервера","id":3})");

  Ask(*core, 4, "install", Server(), fp);
  EXPECT_EQ(Answer(*core), R"({"data":null,"id":4})");
  EXPECT_EQ(Ask(*core, 5, "hostkey", bare),
            R"({"data":{"fingerprint":")" + fp + R"(","known":"remembered","type":"ssh-ed25519"},"id":5})");
  const std::string known = tmp_.path() + "/config/Quorval/known_hosts";
  struct stat st {};
  ASSERT_EQ(stat(known.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto stored = store::Load();
  ASSERT_TRUE(stored);
  const std::string mine = (*stored->profiles)[0].id;
  core->Ask(R"({"id":6,"op":"clients","server":)" + Server() + "}");
  EXPECT_EQ(Answer(*core), R"({"data":{"devices":[{"address":"10.89.0.2","handshake":0,"id":")" + mine +
                               R"(","local":true,"name":"Quorval · 127.0.0.1","rx":0,"tx":0},)"
                               R"({"address":"10.89.0.3","handshake":7,"id":")" +
                               std::string(32, 'e') +
                               R"(","local":false,"name":"","rx":1,"tx":2}]},"id":6})");
  core->Ask(R"({"id":7,"op":"revoke","device":")" + std::string(32, 'e') + R"(","server":)" + Server() + "}");
  EXPECT_EQ(Answer(*core), R"({"data":null,"id":7})");
  EXPECT_EQ(core->Ask(R"({"id":8,"op":"revoke","device":"../x","server":)" + Server() + "}"),
            R"({"data":null,"error":"устройство не выбрано","id":8})");

  // The server's key changes: refused, never offered as new.
  lab_->RegenerateHostKey("ed25519");
  ASSERT_EQ(setns(home_, CLONE_NEWNET), 0);  // sshd starts from the test's own network, as in SetUp
  ASSERT_EQ(lab_->Start("ed25519"), "");
  ASSERT_TRUE(lab_->netns().EnterThisThread());
  // Wait until the new sshd listens (the fingerprint probe sends no credential).
  for (int i = 0; i < 50; ++i) {
    if (Ask(*core, 100 + i, "fingerprint", bare).find("SHA256:") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  lab_->ClearLog();
  EXPECT_EQ(Ask(*core, 9, "hostkey", bare),
            R"({"data":null,"error":")" + provision::ChangedKeyMessage("127.0.0.1", SshdLab::kPort, known) +
                R"(","id":9})");
  core->Ask(R"({"id":10,"op":"clients","server":)" + Server() + "}");
  EXPECT_EQ(Answer(*core), R"({"data":null,"error":"SSH: )" +
                               provision::ChangedKeyMessage("127.0.0.1", SshdLab::kPort, known) +
                               R"(","id":10})");
  EXPECT_EQ(lab_->Log().find("userauth-request"), std::string::npos) << lab_->Log();
  core->CloseStdin();
  EXPECT_EQ(core->Wait(), 0);
  EXPECT_EQ(core->Stderr(), "");
}

// A Yggdrasil host: the service starts its own throw-away node and reaches sshd
// through the test peer, exactly as a user's desktop would.
TEST_F(ProvisionServiceSshd, OverlayHostGoesThroughTheServicesOwnNode) {
  if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun on this host";
  const auto& peer = lab_->StartOverlayPeer(QUORVAL_BINARY_DIR "/tests/tools/ygg-peer/ygg-peer");
  ASSERT_FALSE(peer.address.empty()) << peer.log;
  auto core = StartService(kGoodInstaller);
  std::string fp = lab_->HostFingerprint("ed25519");
  std::string server = R"({"host":")" + peer.address + R"(","port":)" + std::to_string(SshdLab::kPort) +
                       R"(,"user":"root","peers":[")" + peer.uri + R"("]})";
  core->Write(R"({"id":1,"op":"fingerprint","server":)" + server + "}\n");
  EXPECT_EQ(core->ReadLine(std::chrono::seconds(90)).value_or(""), R"({"data":")" + fp + R"(","id":1})");
  EXPECT_NE(lab_->Log().find("Connection from 2"), std::string::npos) << lab_->Log();
  core->CloseStdin();
  EXPECT_EQ(core->ReadRest(), "");
  EXPECT_EQ(core->Wait(), 0);
}

}  // namespace
}  // namespace quorval
