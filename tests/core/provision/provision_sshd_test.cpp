// SPDX-License-Identifier: GPL-3.0-or-later
// Provisioning against a real OpenSSH server in a network namespace, with test
// users and real sudo in a private /etc: fingerprints, host-key pinning,
// authentication, privilege, and the installer exchange with scripted installers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "core/provision/connection.h"
#include "core/provision/exchange.h"
#include "lib/base/base64.h"
#include "lib/base/json.h"
#include "tests/tools/sshd-lab/sshd_lab.h"

namespace quorval::provision {
namespace {

using namespace std::chrono_literals;
using testing::ClientKey;
using testing::SshdLab;
using testing::SshdOptions;
using testing::SshUser;

const std::string kServerKey = "aGVsbG8gd29ybGQgaGVsbG8gd29ybGQgaGVsbG8gISE=";  // 32 bytes

// An installer that keeps its request and reports who runs it, then answers well.
std::string GoodInstaller(const std::string& dump) {
  return "import json, os, sys\n"
         "req = sys.stdin.read()\n"
         "open('" +
         dump +
         "', 'w').write(req)\n"
         "print(json.dumps({'stage': 'uid=%d' % os.getuid()}), flush=True)\n"
         "print(json.dumps({'server_ygg': '201:abcd::1', 'port': 51840, 'address': '10.89.0.2/32', "
         "'server_public_key': '" +
         kServerKey + "'}))\n";
}

class ProvisionSshd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing::SshdUnavailableReason().empty()) return;
    lab_ = new SshdLab("prov", {{"root", "", SshUser::Sudo::kNone},
                                {"qvnopw", "nopw-Pass-1", SshUser::Sudo::kNoPassword},
                                {"qvsudo", "sudo-Pass-2", SshUser::Sudo::kPassword},
                                {"qvplain", "plain-Pass-3", SshUser::Sudo::kNone}});
    ed25519_ = new ClientKey(testing::MakeClientKey(lab_->dir(), "ed25519"));
    rsa_ = new ClientKey(testing::MakeClientKey(lab_->dir(), "rsa"));
    encrypted_ = new ClientKey(testing::MakeClientKey(lab_->dir(), "ed25519", "key pass phrase"));
    for (const char* user : {"root", "qvnopw", "qvplain"}) {
      for (const ClientKey* k : {ed25519_, rsa_, encrypted_}) lab_->Authorize(user, k->public_line);
    }
  }
  static void TearDownTestSuite() {
    delete lab_;
    delete ed25519_;
    delete rsa_;
    delete encrypted_;
    lab_ = nullptr;
    running_kind_.clear();
  }

  void SetUp() override {
    if (auto why = testing::SshdUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(lab_->error(), "");
    home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(lab_->netns().EnterThisThread());
    dump_ = lab_->dir() + "/request-" + std::to_string(++round_) + ".json";
  }
  void TearDown() override {
    if (home_ >= 0) {
      setns(home_, CLONE_NEWNET);
      close(home_);
    }
  }

  // Starts sshd unless it already runs with these settings.
  void Serve(const std::string& key_kind, SshdOptions options = {}) {
    if (running_kind_ != key_kind || running_.password_auth != options.password_auth ||
        running_.kbd_interactive != options.kbd_interactive) {
      ASSERT_EQ(lab_->Start(key_kind, options), "");
      running_kind_ = key_kind;
      running_ = options;
    }
    lab_->ClearLog();
  }
  static void Restarted() { running_kind_.clear(); }

  static Request Form(const std::string& user) {
    Request r;
    r.host = "127.0.0.1";
    r.port = SshdLab::kPort;
    r.user = user;
    r.peers = std::vector<std::string>{"tls://ygg.example.net:443", "tcp://[200::5]:9001"};
    return r;
  }

  Scripts WithInstaller(std::string installer) const { return Scripts{std::move(installer), "# the hook\n"}; }

  struct Outcome {
    Result<profile::Profile> profile = Fail("not run");
    std::vector<std::string> progress;
  };
  Outcome RunInstall(const Request& form, const Scripts& scripts, std::string approved = "",
                     std::chrono::seconds limit = 60s) {
    if (approved.empty()) approved = lab_->HostFingerprint(running_kind_);
    Outcome out;
    auto conn = New(form, scripts);
    if (!conn) {
      out.profile = std::unexpected(conn.error());
      return out;
    }
    out.profile = (*conn)->Install(Context::WithTimeout(Context::Background(), limit), approved,
                                   [&](std::string_view s) { out.progress.emplace_back(s); });
    (*conn)->Close();
    return out;
  }

  static SshdLab* lab_;
  static ClientKey *ed25519_, *rsa_, *encrypted_;
  static std::string running_kind_;
  static SshdOptions running_;
  static int round_;
  int home_ = -1;
  std::string dump_;
};

SshdLab* ProvisionSshd::lab_ = nullptr;
ClientKey* ProvisionSshd::ed25519_ = nullptr;
ClientKey* ProvisionSshd::rsa_ = nullptr;
ClientKey* ProvisionSshd::encrypted_ = nullptr;
std::string ProvisionSshd::running_kind_;
SshdOptions ProvisionSshd::running_;
int ProvisionSshd::round_ = 0;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST_F(ProvisionSshd, FingerprintEqualsSshKeygenWithoutAuthenticating) {
  size_t descriptors = 0;
  for (const char* kind : {"ed25519", "rsa", "ed25519"}) {
    Serve(kind);
    Request form = Form("qvnopw");  // no password, no key: the fingerprint needs none
    auto conn = New(form, Scripts{});
    ASSERT_TRUE(conn);
    auto fp = (*conn)->Fingerprint(Context::WithTimeout(Context::Background(), 30s));
    (*conn)->Close();
    ASSERT_TRUE(fp) << fp.error().text();
    EXPECT_EQ(*fp, lab_->HostFingerprint(kind)) << kind;
    EXPECT_EQ(fp->size(), 50u);
    std::string log = lab_->Log();
    EXPECT_FALSE(Contains(log, "userauth-request")) << log;
    EXPECT_FALSE(Contains(log, "Accepted")) << log;
    EXPECT_FALSE(Contains(log, "Failed")) << log;
    // Nothing of a finished probe stays open (libraries' own first-use files aside).
    if (descriptors != 0) {
      EXPECT_EQ(OpenDescriptors(), descriptors);
    }
    descriptors = OpenDescriptors();
  }
}

TEST_F(ProvisionSshd, ChangedHostKeyStopsBeforeAnyCredential) {
  Serve("ed25519");
  std::string approved = lab_->HostFingerprint("ed25519");
  lab_->RegenerateHostKey("ed25519");
  Restarted();
  Serve("ed25519");
  ASSERT_NE(lab_->HostFingerprint("ed25519"), approved);

  Request by_password = Form("qvnopw");
  by_password.password = "nopw-Pass-1";
  Request by_key = Form("root");
  by_key.private_key = ed25519_->private_text;
  for (const Request* form : {&by_password, &by_key}) {
    lab_->ClearLog();
    auto out = RunInstall(*form, WithInstaller(GoodInstaller(dump_)), approved);
    ASSERT_FALSE(out.profile);
    EXPECT_EQ(out.profile.error().text(), "SSH: SSH ключ сервера изменился; установка остановлена");
    EXPECT_EQ(out.progress, std::vector<std::string>{"SSH: подключение и аутентификация…"});
    std::string log = lab_->Log();
    EXPECT_FALSE(Contains(log, "userauth-request")) << log;
    EXPECT_FALSE(Contains(log, "method password")) << log;
    EXPECT_FALSE(Contains(log, "method publickey")) << log;
    EXPECT_FALSE(Contains(log, "Accepted")) << log;
  }
  EXPECT_NE(access(dump_.c_str(), F_OK), 0) << "the installer ran";
}

TEST_F(ProvisionSshd, AuthenticationTable) {
  const SshdOptions passwords{true, false};
  const SshdOptions kbd_only{false, true};
  struct Case {
    const char* what;
    SshdOptions sshd;
    std::function<void(Request&)> fill;
    std::string error;  // empty: installs
    const char* in_log;
    const char* not_in_log;
  };
  const Case cases[] = {
      {"ed25519 key", passwords, [](Request& r) { r.private_key = ed25519_->private_text; }, "",
       "Accepted publickey for qvnopw", "method password"},
      {"RSA key", passwords, [](Request& r) { r.private_key = rsa_->private_text; }, "",
       "Accepted publickey for qvnopw", "method password"},
      {"encrypted key, right pass phrase", passwords,
       [](Request& r) {
         r.private_key = encrypted_->private_text;
         r.key_password = "key pass phrase";
       },
       "", "Accepted publickey for qvnopw", nullptr},
      {"encrypted key, wrong pass phrase", passwords,
       [](Request& r) {
         r.private_key = encrypted_->private_text;
         r.key_password = "wrong";
       },
       "SSH приватный ключ не прочитан; проверьте формат и пароль ключа", nullptr, "userauth-request"},
      {"encrypted key, no pass phrase", passwords,
       [](Request& r) { r.private_key = encrypted_->private_text; },
       "SSH приватный ключ не прочитан; проверьте формат и пароль ключа", nullptr, "userauth-request"},
      {"password", passwords, [](Request& r) { r.password = "nopw-Pass-1"; }, "",
       "Accepted password for qvnopw", "method keyboard-interactive"},
      {"keyboard-interactive, one question", kbd_only, [](Request& r) { r.password = "nopw-Pass-1"; }, "",
       "Accepted keyboard-interactive", nullptr},
      {"key and password: only the key is offered", passwords,
       [](Request& r) {
         r.private_key = ed25519_->private_text;
         r.password = "not the password";
       },
       "", "Accepted publickey for qvnopw", "method password"},
      {"neither", passwords, [](Request&) {}, "нужен пароль SSH или приватный ключ", nullptr,
       "userauth-request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Serve("ed25519", c.sshd);
    Request form = Form("qvnopw");
    c.fill(form);
    auto out = RunInstall(form, WithInstaller(GoodInstaller(dump_)));
    std::string log = lab_->Log();
    if (c.error.empty()) {
      ASSERT_TRUE(out.profile) << out.profile.error().text() << "\n" << log;
      EXPECT_EQ(out.progress.back(), "uid=0");
    } else {
      ASSERT_FALSE(out.profile);
      EXPECT_EQ(out.profile.error().text(), c.error);
    }
    if (c.in_log) {
      EXPECT_TRUE(Contains(log, c.in_log)) << log;
    }
    if (c.not_in_log) {
      EXPECT_FALSE(Contains(log, c.not_in_log)) << log;
    }
  }
  // A wrong password is the SSH client's refusal, and the password is in no error.
  Serve("ed25519", passwords);
  Request wrong = Form("qvnopw");
  wrong.password = "Wrong-Password-9";
  auto out = RunInstall(wrong, WithInstaller(GoodInstaller(dump_)));
  ASSERT_FALSE(out.profile);
  EXPECT_TRUE(out.profile.error().text().starts_with("SSH: ")) << out.profile.error().text();
  EXPECT_FALSE(Contains(out.profile.error().text(), "Wrong-Password-9"));
}

TEST_F(ProvisionSshd, PrivilegeTableWithRealSudo) {
  const std::string not_finished =
      "установка по SSH не завершена; проверьте sudo/root и наличие Python 3 на сервере";
  struct Case {
    const char* what;
    std::function<void(Request&)> fill;
    std::string error;  // empty: runs as root
  };
  const Case cases[] = {
      {"root", [](Request& r) { r.user = "root", r.private_key = ed25519_->private_text; }, ""},
      {"NOPASSWD: sudo -n", [](Request& r) { r.user = "qvnopw", r.password = "nopw-Pass-1"; }, ""},
      {"sudo with its password on standard input",
       [](Request& r) { r.user = "qvsudo", r.password = "sudo-Pass-2", r.sudo_password = "sudo-Pass-2"; },
       ""},
      {"sudo needs a password that was not given",
       [](Request& r) { r.user = "qvsudo", r.password = "sudo-Pass-2"; }, not_finished},
      {"no sudo rights", [](Request& r) { r.user = "qvplain", r.password = "plain-Pass-3"; }, not_finished},
      {"no sudo rights, password given",
       [](Request& r) { r.user = "qvplain", r.password = "plain-Pass-3", r.sudo_password = "plain-Pass-3"; },
       not_finished},
  };
  Serve("ed25519");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string dump = dump_ + "." + std::to_string(&c - cases);
    Request form = Form("");
    c.fill(form);
    auto out = RunInstall(form, WithInstaller(GoodInstaller(dump)));
    if (c.error.empty()) {
      ASSERT_TRUE(out.profile) << out.profile.error().text() << "\n" << lab_->Log();
      EXPECT_EQ(out.progress, (std::vector<std::string>{"SSH: подключение и аутентификация…", "uid=0"}));
      // The request reached the installer whole: the sudo password line was sudo's alone.
      auto request = json::Parse(testing::ReadFile(dump));
      ASSERT_TRUE(request) << testing::ReadFile(dump);
      EXPECT_FALSE(Contains(testing::ReadFile(dump), "Pass-"));
    } else {
      ASSERT_FALSE(out.profile);
      EXPECT_EQ(out.profile.error().text(), c.error);
      EXPECT_NE(access(dump.c_str(), F_OK), 0) << "the installer ran";
    }
  }
}

TEST_F(ProvisionSshd, ExchangeWithScriptedInstallers) {
  const std::string bad(kBadAnswer);
  const std::string result_line =
      "print(json.dumps({'server_ygg': '201:abcd::1', 'port': 51840, 'address': '10.89.0.2/32', "
      "'server_public_key': '" +
      kServerKey + "'}))\n";
  const std::string head = "import json, sys\nsys.stdin.read()\n";
  struct Case {
    const char* what;
    std::string body;
    std::vector<std::string> stages;  // after the connection's own first text
    std::string error;                // empty: installs
  };
  const Case cases[] = {
      {"a single quote in the script",
       "print(json.dumps({'stage': \"it's \\\"quoted\\\" $HOME `id` \\\\ '\\\"'\\\"'\"}), flush=True)\n" +
           result_line,
       {"it's \"quoted\" $HOME `id` \\ '\"'\"'"},
       ""},
      {"stages in order, then the result",
       "for s in ['один', 'два', 'три']:\n    print(json.dumps({'stage': s}, ensure_ascii=False), "
       "flush=True)\n" +
           result_line,
       {"один", "два", "три"},
       ""},
      {"stage and error on one line",
       "print(json.dumps({'stage': 'почти', 'error': 'не вышло'}), flush=True)\nsys.exit(1)\n",
       {"почти"},
       "не вышло"},
      {"error line and exit 1",
       "print(json.dumps({'error': 'нет места на диске'}))\nsys.exit(1)\n",
       {},
       "нет места на диске"},
      {"a non-JSON line",
       "print(json.dumps({'stage': 'a'}), flush=True)\nprint('Reading package lists...')\n" + result_line,
       {"a"},
       bad},
      {"output over 1 MiB",
       "line = json.dumps({'stage': 'x' * 1000})\nfor i in range(1100):\n    print(line)\n" + result_line,
       // Python writes each line as 1014 bytes: 1034 fit in 1 MiB.
       std::vector<std::string>(1034, std::string(1000, 'x')), bad},
      {"a value cut by the limit", "print(json.dumps({'stage': 'y' * 2000000}))\n" + result_line, {}, bad},
      {"noise on standard error",
       "for i in range(3000):\n    print('E: noise ' + 'z' * 100, file=sys.stderr)\n" + result_line,
       {},
       ""},
      {"exit 0 without a result line",
       "print(json.dumps({'stage': 'done'}))\n",
       {"done"},
       "нужен IPv6 сервера Yggdrasil из 200::/7"},
      {"a result the profile check refuses",
       "print(json.dumps({'server_ygg': '201:abcd::1', 'port': 80, 'address': '10.89.0.2/32', "
       "'server_public_key': '" +
           kServerKey + "'}))\n",
       {},
       "неверный порт WireGuard"},
      {"a crash without an error line",
       "raise SystemExit(3)\n",
       {},
       "установка по SSH не завершена; проверьте sudo/root и наличие Python 3 на сервере"},
  };
  Serve("ed25519");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Request form = Form("root");
    form.private_key = ed25519_->private_text;
    auto out = RunInstall(form, WithInstaller(head + c.body));
    std::vector<std::string> want{"SSH: подключение и аутентификация…"};
    want.insert(want.end(), c.stages.begin(), c.stages.end());
    if (c.stages.size() > 100) {
      // Over the limit: every complete value before it was reported, no more.
      EXPECT_EQ(out.progress.size(), want.size());
    } else {
      EXPECT_EQ(out.progress, want);
    }
    if (c.error.empty()) {
      EXPECT_TRUE(out.profile) << out.profile.error().text();
    } else {
      ASSERT_FALSE(out.profile);
      EXPECT_EQ(out.profile.error().text(), c.error);
    }
  }
}

TEST_F(ProvisionSshd, ProfileAndRequest) {
  Serve("ed25519");
  Request form = Form("root");
  form.private_key = ed25519_->private_text;
  const std::string hook = "#!/usr/bin/env python3\n# it's the hook\nprint('up')\n";
  auto out = RunInstall(form, Scripts{GoodInstaller(dump_), hook});
  // Libraries open what they need once; after that, connections leave nothing open.
  size_t before = OpenDescriptors();
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(RunInstall(form, WithInstaller(GoodInstaller(dump_ + "x"))).profile);
  EXPECT_EQ(OpenDescriptors(), before) << "a descriptor of a connection was left open";
  ASSERT_TRUE(out.profile) << out.profile.error().text();
  const profile::Profile& p = *out.profile;
  EXPECT_EQ(p.name, "Quorval · 127.0.0.1");
  EXPECT_EQ(p.version, 1);
  EXPECT_EQ(p.server_ygg, "201:abcd::1");
  EXPECT_EQ(p.port, 51840);
  EXPECT_EQ(p.address, "10.89.0.2/32");
  EXPECT_EQ(p.server_public_key, kServerKey);
  EXPECT_EQ(p.server_address, "10.89.0.1");
  EXPECT_EQ(p.dns, "1.1.1.1");
  EXPECT_EQ(p.mtu, 1200);
  EXPECT_EQ(p.peers, form.peers);

  std::string text = testing::ReadFile(dump_);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  auto v = json::Parse(text);
  ASSERT_TRUE(v) << text;
  std::vector<std::string> keys;
  std::string pub, psk, id, hook_b64;
  std::optional<std::vector<std::string>> peers;
  for (const auto& [k, val] : v->members) {
    keys.push_back(k);
    if (k == "client_public_key") pub = val.text;
    if (k == "preshared_key") psk = val.text;
    if (k == "id") id = val.text;
    if (k == "hook") hook_b64 = val.text;
    if (k == "peers") {
      ASSERT_TRUE(json::ReadStringList(val, "peers", peers));
    }
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"client_public_key", "hook", "id", "peers", "preshared_key"}));
  EXPECT_EQ(id, p.id);
  EXPECT_EQ(psk, p.preshared_key);
  EXPECT_EQ(peers, form.peers);
  auto hook_bytes = Base64Decode(hook_b64);
  ASSERT_TRUE(hook_bytes);
  EXPECT_EQ(std::string(hook_bytes->begin(), hook_bytes->end()), hook);
  // The public key belongs to the profile's private key, which never left.
  auto priv = profile::KeyBytes(p.private_key);
  ASSERT_TRUE(priv);
  uint8_t derived[32];
  crypto_scalarmult_base(derived, priv->data());
  EXPECT_EQ(pub, Base64Encode(derived));
  EXPECT_FALSE(Contains(text, p.private_key));
}

TEST_F(ProvisionSshd, CancellationEndsARunningInstaller) {
  Serve("ed25519");
  Request form = Form("root");
  form.private_key = ed25519_->private_text;
  const std::string slow =
      "import json, sys, time\nsys.stdin.read()\nprint(json.dumps({'stage': 'working'}), flush=True)\n"
      "time.sleep(120)\n";
  auto conn = New(form, WithInstaller(slow));
  ASSERT_TRUE(conn);
  Context ctx = Context::WithCancel(Context::Background());
  std::vector<std::string> progress;
  auto started = std::chrono::steady_clock::now();
  auto p = (*conn)->Install(ctx, lab_->HostFingerprint("ed25519"), [&](std::string_view s) {
    progress.emplace_back(s);
    if (s == "working") ctx.Cancel();
  });
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  EXPECT_EQ(progress.back(), "working");
}

TEST_F(ProvisionSshd, OverlayPath) {
  if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun on this host";
  // sshd answers on the test peer's overlay address; the connection's own fresh node carries SSH there.
  const auto* peer = &lab_->StartOverlayPeer(QUORVAL_BINARY_DIR "/tests/tools/ygg-peer/ygg-peer");
  ASSERT_FALSE(peer->address.empty()) << peer->log;
  for (const char* kind : {"ed25519", "rsa"}) {
    SCOPED_TRACE(kind);
    Serve(kind);
    Request form = Form("qvnopw");
    form.host = peer->address;
    form.peers = std::vector<std::string>{peer->uri};
    auto conn = New(form, Scripts{});
    ASSERT_TRUE(conn) << conn.error().text();
    EXPECT_TRUE((*conn)->overlay());
    auto fp = (*conn)->Fingerprint(Context::WithTimeout(Context::Background(), 60s));
    (*conn)->Close();
    ASSERT_TRUE(fp) << fp.error().text();
    EXPECT_EQ(*fp, lab_->HostFingerprint(kind));
    EXPECT_FALSE(Contains(lab_->Log(), "userauth-request"));
    // sshd saw the connection come from the overlay, not from loopback.
    EXPECT_TRUE(Contains(lab_->Log(), "Connection from 2")) << lab_->Log();
  }
  // A whole installation over the overlay.
  Request form = Form("root");
  form.host = peer->address;
  form.peers = std::vector<std::string>{peer->uri};
  form.private_key = ed25519_->private_text;
  auto out = RunInstall(form, WithInstaller(GoodInstaller(dump_)));
  ASSERT_TRUE(out.profile) << out.profile.error().text();
  EXPECT_EQ(out.profile->name, "Quorval · " + peer->address);
  EXPECT_EQ(out.progress.back(), "uid=0");
}

// An installer that keeps its request and answers the device list.
std::string DevicesInstaller(const std::string& dump) {
  return "import json, sys\n"
         "req = sys.stdin.read()\n"
         "open('" +
         dump +
         "', 'w').write(req)\n"
         "print(json.dumps({'stage': 'listing'}), flush=True)\n"
         "print(json.dumps({'clients': [{'id': '" +
         std::string(32, 'a') +
         "', 'address': '10.89.0.2', 'handshake': 1700000000, 'rx': 10, 'tx': 20}]}))\n";
}

TEST_F(ProvisionSshd, RememberedHostKeysPassAndAChangedOneIsRefusedBeforeAnyCredential) {
  Serve("ed25519");
  const std::string dir = lab_->dir() + "/known-" + std::to_string(round_);
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  const KnownHosts known(dir + "/known_hosts", dir + "/user_known_hosts");
  Request form = Form("root");
  form.private_key = ed25519_->private_text;
  auto check = [&](const KnownHosts& k) {
    auto conn = New(form, WithInstaller(DevicesInstaller(dump_)));
    EXPECT_TRUE(conn);
    (*conn)->UseKnownHosts(k);
    auto answer = (*conn)->CheckHostKey(Context::WithTimeout(Context::Background(), 30s));
    (*conn)->Close();
    return answer;
  };
  auto devices = [&](const KnownHosts& k, const std::string& approved) {
    auto conn = New(form, WithInstaller(DevicesInstaller(dump_)));
    EXPECT_TRUE(conn);
    (*conn)->UseKnownHosts(k);
    auto list =
        (*conn)->Clients(Context::WithTimeout(Context::Background(), 60s), approved, [](std::string_view) {});
    (*conn)->Close();
    return list;
  };

  // A new key: its type and fingerprint, nothing sent, and the device list refuses it unapproved.
  auto first = check(known);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->state, KeyState::kNew);
  EXPECT_EQ(first->key.type, "ssh-ed25519");
  EXPECT_EQ(first->key.fingerprint, lab_->HostFingerprint("ed25519"));
  auto unapproved = devices(known, "");
  ASSERT_FALSE(unapproved);
  EXPECT_EQ(unapproved.error().text(), "SSH: подтвердите отпечаток SSH сервера");
  EXPECT_FALSE(Contains(lab_->Log(), "userauth-request")) << lab_->Log();

  // An approved installation that logs in remembers the key, in OpenSSH's format.
  auto installed = [&] {
    auto conn = New(form, WithInstaller(GoodInstaller(dump_)));
    EXPECT_TRUE(conn);
    (*conn)->UseKnownHosts(known);
    auto p = (*conn)->Install(Context::WithTimeout(Context::Background(), 60s), first->key.fingerprint,
                              [](std::string_view) {});
    (*conn)->Close();
    return p;
  }();
  ASSERT_TRUE(installed) << installed.error().text();
  const std::string line =
      "[127.0.0.1]:" + std::to_string(SshdLab::kPort) + " ssh-ed25519 " + first->key.blob + "\n";
  EXPECT_EQ(testing::ReadFile(dir + "/known_hosts"), line);
  struct stat st {};
  ASSERT_EQ(stat((dir + "/known_hosts").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string keygen;
  EXPECT_EQ(lab_->ExecOnServer({"ssh-keygen", "-l", "-f", dir + "/known_hosts"}, &keygen), 0);
  EXPECT_TRUE(Contains(keygen, first->key.fingerprint)) << keygen;

  auto again = check(known);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->state, KeyState::kRemembered);
  // A remembered key is enough for the device list, with the installer's answer passed on.
  lab_->ClearLog();
  auto list = devices(known, "");
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].id, std::string(32, 'a'));
  EXPECT_EQ((*list)[0].handshake, 1700000000);
  EXPECT_EQ(((*list)[0].rx), 10);
  EXPECT_EQ(testing::ReadFile(dump_), "{\"action\":\"clients\"}");
  EXPECT_EQ(testing::ReadFile(dir + "/known_hosts"), line) << "remembered once";

  // The user's own known_hosts counts too, plain or hashed, and is never written.
  std::string user_line =
      "[127.0.0.1]:" + std::to_string(SshdLab::kPort) + " ssh-ed25519 " + first->key.blob + "\n";
  ASSERT_TRUE(testing::WriteFile(dir + "/user_known_hosts", user_line, 0644));
  auto from_user = check(KnownHosts(dir + "/empty", dir + "/user_known_hosts"));
  ASSERT_TRUE(from_user);
  EXPECT_EQ(from_user->state, KeyState::kKnownHosts);
  ASSERT_EQ(lab_->ExecOnServer({"ssh-keygen", "-H", "-f", dir + "/user_known_hosts"}), 0);
  ASSERT_FALSE(Contains(testing::ReadFile(dir + "/user_known_hosts"), "127.0.0.1"));
  auto hashed = check(KnownHosts(dir + "/empty", dir + "/user_known_hosts"));
  ASSERT_TRUE(hashed);
  EXPECT_EQ(hashed->state, KeyState::kKnownHosts);
  EXPECT_NE(access((dir + "/empty").c_str(), F_OK), 0);

  // The server's key changes: refused with a clear text before any credential, even when approved.
  lab_->RegenerateHostKey("ed25519");
  Restarted();
  Serve("ed25519");
  const std::string changed = ChangedKeyMessage("127.0.0.1", SshdLab::kPort, dir + "/known_hosts");
  auto refused = check(known);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), changed);
  auto user_refused = check(KnownHosts("", dir + "/user_known_hosts"));
  ASSERT_FALSE(user_refused);
  EXPECT_EQ(user_refused.error().text(),
            ChangedKeyMessage("127.0.0.1", SshdLab::kPort, dir + "/user_known_hosts"));
  lab_->ClearLog();
  auto reinstall = New(form, WithInstaller(GoodInstaller(dump_)));
  ASSERT_TRUE(reinstall);
  (*reinstall)->UseKnownHosts(known);
  auto p = (*reinstall)
               ->Install(Context::WithTimeout(Context::Background(), 60s), lab_->HostFingerprint("ed25519"),
                         [](std::string_view) {});
  (*reinstall)->Close();
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "SSH: " + changed);
  auto listed = devices(known, lab_->HostFingerprint("ed25519"));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().text(), "SSH: " + changed);
  std::string log = lab_->Log();
  EXPECT_FALSE(Contains(log, "userauth-request")) << log;
  EXPECT_FALSE(Contains(log, "Accepted")) << log;
  EXPECT_EQ(testing::ReadFile(dir + "/known_hosts"), line) << "never replaced";
}

TEST_F(ProvisionSshd, RevokeSendsTheDeviceAndChecksTheAnswer) {
  Serve("ed25519");
  Request form = Form("root");
  form.private_key = ed25519_->private_text;
  const std::string device(32, 'b');
  struct Case {
    const char* what;
    std::string answer;  // the installer's final line
    std::string error;   // empty: revoked
  };
  const Case cases[] = {
      {"revoked", "{'revoked': '" + device + "'}", ""},
      {"another device", "{'revoked': '" + std::string(32, 'c') + "'}", std::string(kBadAnswer)},
      {"an error line", "{'error': 'Устройство не найдено на сервере.'}",
       "Устройство не найдено на сервере."},
      {"no answer", "{'stage': 'x'}", std::string(kBadAnswer)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string installer = "import json, sys\nopen('" + dump_ +
                                  "', 'w').write(sys.stdin.read())\nprint(json.dumps(" + c.answer + "))\n";
    auto conn = New(form, WithInstaller(installer));
    ASSERT_TRUE(conn);
    Status st = (*conn)->Revoke(Context::WithTimeout(Context::Background(), 60s),
                                lab_->HostFingerprint("ed25519"), device, [](std::string_view) {});
    (*conn)->Close();
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.error);
    }
    EXPECT_EQ(testing::ReadFile(dump_), "{\"action\":\"revoke\",\"id\":\"" + device + "\"}");
  }
}

}  // namespace
}  // namespace quorval::provision
