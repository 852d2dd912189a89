// SPDX-License-Identifier: GPL-3.0-or-later
// The parts of provisioning that need no SSH server: the form's checks, the
// remote command line run by a real shell, the reading of installer output,
// keyboard-interactive answers, the connection's life, and bad servers on loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "core/overlay/node.h"
#include "core/provision/connection.h"
#include "core/provision/exchange.h"
#include "core/provision/known_hosts.h"
#include "lib/base/base64.h"
#include "lib/base/json.h"
#include "tests/netns/netns.h"

namespace quorval::provision {
namespace {

using namespace std::chrono_literals;

Request ValidForm() {
  Request r;
  r.host = "203.0.113.5";
  r.port = 22;
  r.user = "admin";
  r.password = "secret";
  r.peers = std::vector<std::string>{"tls://ygg.example.net:443"};
  return r;
}

TEST(RequestValidate, ChecksInOrder) {
  struct Case {
    const char* what;
    std::function<void(Request&)> change;
    const char* error;  // nullptr: valid
  };
  const Case cases[] = {
      {"valid", [](Request&) {}, nullptr},
      {"DNS name", [](Request& r) { r.host = "vps.example.net"; }, nullptr},
      {"IPv6 with zone", [](Request& r) { r.host = "fe80::1%eth0"; }, nullptr},
      {"no credentials", [](Request& r) { r.password.clear(); }, nullptr},
      {"long sudo password", [](Request& r) { r.sudo_password = std::string(5000, 's'); }, nullptr},
      {"name of 160 bytes", [](Request& r) { r.name = std::string(160, 'n'); }, nullptr},
      {"name too long", [](Request& r) { r.name = std::string(161, 'n'); }, "неверное имя профиля"},
      {"name with LF", [](Request& r) { r.name = "a\nb"; }, "неверное имя профиля"},
      {"name checked before host", [](Request& r) { r.name = "a\rb", r.host.clear(); },
       "неверное имя профиля"},
      {"empty host", [](Request& r) { r.host.clear(); }, "неверный SSH адрес"},
      {"user part in host", [](Request& r) { r.host = "root@203.0.113.5"; }, "неверный SSH адрес"},
      {"space in host", [](Request& r) { r.host = "vps example"; }, "неверный SSH адрес"},
      {"slash in host", [](Request& r) { r.host = "203.0.113.5/24"; }, "неверный SSH адрес"},
      {"NUL in host", [](Request& r) { r.host = std::string("a\0b", 3); }, "неверный SSH адрес"},
      {"host of 254 bytes", [](Request& r) { r.host = std::string(254, 'h'); }, "неверный SSH адрес"},
      {"port 0", [](Request& r) { r.port = 0; }, "неверный SSH порт или пользователь"},
      {"port 65536", [](Request& r) { r.port = 65536; }, "неверный SSH порт или пользователь"},
      {"empty user", [](Request& r) { r.user.clear(); }, "неверный SSH порт или пользователь"},
      {"user of 65 bytes", [](Request& r) { r.user = std::string(65, 'u'); },
       "неверный SSH порт или пользователь"},
      {"sudo password with LF", [](Request& r) { r.sudo_password = "a\nb"; }, "неверные учётные данные"},
      {"password too long", [](Request& r) { r.password = std::string(4097, 'p'); },
       "неверные учётные данные"},
      {"pass phrase too long", [](Request& r) { r.key_password = std::string(4097, 'p'); },
       "неверные учётные данные"},
      {"key too long", [](Request& r) { r.private_key = std::string(1048577, 'k'); },
       "неверные учётные данные"},
      {"no peers", [](Request& r) { r.peers.reset(); }, "нужно от 1 до 16 пиров Yggdrasil"},
      {"bad peer", [](Request& r) { r.peers = std::vector<std::string>{"http://x:1"}; }, "неверный URI пира"},
  };
  for (const auto& c : cases) {
    Request r = ValidForm();
    c.change(r);
    auto st = r.Validate();
    if (!c.error) {
      EXPECT_TRUE(st) << c.what << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st) << c.what;
      EXPECT_EQ(st.error().text(), c.error) << c.what;
    }
    // New refuses the same forms before anything else happens.
    auto conn = New(r, Scripts{});
    EXPECT_EQ(conn.has_value(), st.has_value()) << c.what;
  }
}

// Runs the command line through a local shell, as the server's login shell would.
struct Ran {
  int status = -1;
  std::string out;
};
Ran RunLocally(const RemoteCommand& rc) {
  int in[2], out[2];
  EXPECT_EQ(pipe(in), 0);
  EXPECT_EQ(pipe(out), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[1]);
    close(out[0]);
    execl("/bin/sh", "sh", "-c", rc.command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  std::thread writer([&] {
    (void)!write(in[1], rc.stdin_text.data(), rc.stdin_text.size());
    close(in[1]);
  });
  Ran r;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) r.out.append(buf, n);
  close(out[0]);
  writer.join();
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TEST(RemoteCommand, QuotesSurviveBothLevels) {
  // Every character a shell treats specially, single quotes first of all.
  const std::string tricky = "it's \"q\" $HOME `id` \\n '' ' \\' ; & | * ?";
  const std::string installer = "import sys\ndata = sys.stdin.read()\nprint(" + std::string("r'''") + tricky +
                                "''' + '|' + data, end='')\n";
  Request root = ValidForm();
  root.user = "root";
  auto rc = BuildCommand(root, installer, R"({"x":1})");
  EXPECT_TRUE(rc.command.starts_with("sh -c '")) << rc.command;
  EXPECT_EQ(rc.stdin_text, R"({"x":1})");
  auto ran = RunLocally(rc);
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.out, tricky + "|" + R"({"x":1})");
}

TEST(RemoteCommand, PrivilegeAndStandardInput) {
  Request r = ValidForm();
  auto plain = BuildCommand(r, "pass", "REQ");
  EXPECT_TRUE(plain.command.starts_with("sudo -n sh -c '")) << plain.command;
  EXPECT_EQ(plain.stdin_text, "REQ");
  r.sudo_password = "sudo pass";
  auto with = BuildCommand(r, "pass", "REQ");
  EXPECT_TRUE(with.command.starts_with("sudo -S -p '' sh -c '")) << with.command;
  EXPECT_EQ(with.stdin_text, "sudo pass\nREQ");
  // The password never enters the command line.
  EXPECT_EQ(with.command.find("sudo pass"), std::string::npos);
  EXPECT_EQ(ShellQuote("a'b"), "'a'\"'\"'b'");
}

TEST(InstallRequest, SortedCompactWithHookInBase64) {
  std::vector<std::string> peers{"tls://a.example:1", "tcp://[200::1]:2"};
  std::string hook = "#!/usr/bin/env python3\nprint('hook')\n";
  std::string text = EncodeInstallRequest("PUB", hook, "0123", peers, "PSK");
  EXPECT_EQ(
      text,
      R"({"client_public_key":"PUB","hook":")" +
          Base64Encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(hook.data()), hook.size())) +
          R"(","id":"0123","peers":["tls://a.example:1","tcp://[200::1]:2"],"preshared_key":"PSK"})");
}

struct Read {
  std::vector<std::string> stages;
  std::string error;  // empty: fine
  std::optional<InstallResult> result;
};
Read ReadOutput(std::string_view output, size_t piece) {
  Read r;
  OutputReader reader([&](std::string_view s) { r.stages.emplace_back(s); });
  Status st = Ok();
  for (size_t i = 0; st && i < output.size(); i += piece) st = reader.Feed(output.substr(i, piece));
  if (st) st = reader.Finish();
  if (!st) r.error = st.error().text();
  r.result = reader.result();
  return r;
}

TEST(OutputReader, StreamOfValues) {
  const std::string bad(kBadAnswer);
  const std::string result =
      R"({"server_ygg":"200::1","port":51840,"address":"10.89.0.2/32","server_public_key":"K"})";
  struct Case {
    const char* what;
    std::string output;
    std::vector<std::string> stages;
    std::string error;
    bool has_result;
  };
  const Case cases[] = {
      {"stages then result", "{\"stage\":\"a\"}\n{\"stage\":\"b\"}\n" + result + "\n", {"a", "b"}, "", true},
      {"no line feeds, spaces between",
       " {\"stage\":\"a\"}{\"stage\":\"}{\"} \r\n\t" + result,
       {"a", "}{"},
       "",
       true},
      {"a value over several lines", "{\n\"stage\"\n:\n\"a\"\n}\n", {"a"}, "", false},
      {"member names in any case, unknown members ignored",
       R"({"STAGE":"a","extra":[1,{"x":"]"}]})",
       {"a"},
       "",
       false},
      {"stage and error on one line",
       R"({"stage":"s","error":"boom"})"
       "\n"
       R"({"stage":"never"})",
       {"s"},
       "boom",
       false},
      {"error ends reading", "{\"error\":\"e\"}\n" + result, {}, "e", false},
      {"empty stage and error are nothing", R"({"stage":"","error":""})", {}, "", false},
      {"null is an empty record", "null\n", {}, "", false},
      {"non-JSON line", "{\"stage\":\"a\"}\nhello\n" + result, {"a"}, bad, false},
      {"a number", "42\n", {}, bad, false},
      {"a string", "\"text\"\n", {}, bad, false},
      {"an array", "[1]\n", {}, bad, false},
      {"wrong member type", R"({"port":"51840"})", {}, bad, false},
      {"fractional port", R"({"port":1.5})", {}, bad, false},
      {"unfinished value at the end", "{\"stage\":\"a\"}\n{\"stage\":\"b", {"a"}, bad, false},
      {"stray closing bracket", "}\n", {}, bad, false},
      {"later result replaces earlier",
       R"({"server_ygg":"200::9","port":1})"
       "\n" +
           result,
       {},
       "",
       true},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t{1}, size_t{7}, size_t{1} << 20}) {
      auto r = ReadOutput(c.output, piece);
      EXPECT_EQ(r.stages, c.stages) << c.what << " piece " << piece;
      EXPECT_EQ(r.error, c.error) << c.what << " piece " << piece;
      EXPECT_EQ(r.result.has_value(), c.has_result) << c.what << " piece " << piece;
      if (c.has_result && r.result) {
        EXPECT_EQ(r.result->server_ygg, "200::1");
        EXPECT_EQ(r.result->port, 51840);
        EXPECT_EQ(r.result->address, "10.89.0.2/32");
        EXPECT_EQ(r.result->server_public_key, "K");
      }
    }
  }
}

TEST(OutputReader, LimitOfOneMebibyte) {
  const std::string bad(kBadAnswer);
  std::string line = "{\"stage\":\"" + std::string(1000, 'x') + "\"}\n";
  std::string within;
  while (within.size() + line.size() <= kMaxInstallerOutput) within += line;
  // Padding that brings the output to exactly the limit is still fine.
  std::string exact = within + std::string(kMaxInstallerOutput - within.size(), ' ');
  auto ok = ReadOutput(exact, 65536);
  EXPECT_EQ(ok.error, "");
  EXPECT_EQ(ok.stages.size(), within.size() / line.size());
  // One byte more fails, after the complete values before the limit were reported.
  auto over = ReadOutput(exact + " ", 65536);
  EXPECT_EQ(over.error, bad);
  EXPECT_EQ(over.stages.size(), within.size() / line.size());
  // A value cut by the limit fails.
  auto cut = ReadOutput("{\"stage\":\"" + std::string(kMaxInstallerOutput, 'y') + "\"}\n", 4096);
  EXPECT_EQ(cut.error, bad);
  EXPECT_TRUE(cut.stages.empty());
}

TEST(Profile, BuiltFromTemplateFormAndAnswer) {
  Request form = ValidForm();
  form.peers = std::vector<std::string>{"tls://ygg.example.net:443", "tcp://peer.example.org:9001"};
  auto keys = profile::NewKey();
  ASSERT_TRUE(keys);
  std::string psk = profile::RandomKey(), id = profile::NewID();
  InstallResult res{"201:abcd::1", 51840, "10.89.0.7/32", keys->public_key};
  auto p = BuildProfile(form, res, id, keys->private_key, psk);
  EXPECT_TRUE(p.Validate()) << p.Validate().error().text();
  EXPECT_EQ(p.name, "Quorval · 203.0.113.5");
  EXPECT_EQ(p.version, 1);
  EXPECT_EQ(p.server_address, "10.89.0.1");
  EXPECT_EQ(p.dns, "1.1.1.1");
  EXPECT_EQ(p.mtu, 1200);
  EXPECT_EQ(p.peers, form.peers);
  EXPECT_EQ(p.id, id);
  form.name = "Мой сервер";
  EXPECT_EQ(BuildProfile(form, res, id, keys->private_key, psk).name, "Мой сервер");
  // No answer: the profile check speaks.
  auto empty = BuildProfile(form, InstallResult{}, id, keys->private_key, psk);
  EXPECT_EQ(empty.Validate().error().text(), "нужен IPv6 сервера Yggdrasil из 200::/7");
}

TEST(KeyboardInteractive, OnlyOneQuestionGetsThePassword) {
  EXPECT_EQ(AnswerChallenge("pw", 1).value(), std::vector<std::string>{"pw"});
  // OpenSSH with PAM closes a successful conversation with an empty round.
  EXPECT_EQ(AnswerChallenge("pw", 0).value(), std::vector<std::string>{});
  for (size_t n : {size_t{2}, size_t{3}}) {
    auto a = AnswerChallenge("pw", n);
    ASSERT_FALSE(a) << n;
    EXPECT_EQ(a.error().text(), "многошаговая SSH аутентификация не поддерживается");
  }
}

TEST(Auth, MethodsFromTheForm) {
  Request r = ValidForm();
  r.password.clear();
  auto none = New(r, Scripts{});
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)->auth().error().text(), "нужен пароль SSH или приватный ключ");

  r.password = "pw";
  auto pw = (*New(r, Scripts{}))->auth();
  ASSERT_TRUE(pw);
  ASSERT_EQ(pw->size(), 2u);
  EXPECT_EQ((*pw)[0].kind, AuthMethod::Kind::kPassword);
  EXPECT_EQ((*pw)[1].kind, AuthMethod::Kind::kKeyboardInteractive);

  for (const char* key :
       {"not a key", "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n"}) {
    r.private_key = key;
    auto bad = (*New(r, Scripts{}))->auth();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "SSH приватный ключ не прочитан; проверьте формат и пароль ключа");
    EXPECT_EQ(bad.error().text().find(key), std::string::npos);
  }
}

TEST(Install, ApprovedFingerprintCheckedFirst) {
  Request r = ValidForm();
  r.host = "127.0.0.1";
  r.port = 1;  // nothing may be dialled: a dial would fail differently
  for (std::string approved : {std::string(), std::string("MD5:aa:bb"), std::string("sha256:abc"),
                               "SHA256:" + std::string(122, 'A')}) {
    auto conn = New(r, Scripts{});
    ASSERT_TRUE(conn);
    std::vector<std::string> progress;
    auto p = (*conn)->Install(Context::Background(), approved,
                              [&](std::string_view s) { progress.emplace_back(s); });
    ASSERT_FALSE(p) << approved;
    EXPECT_EQ(p.error().text(), "подтвердите отпечаток SSH сервера") << approved;
    EXPECT_TRUE(progress.empty());
  }
}

// A loopback listener that answers every connection with fixed bytes and closes it.
class FakeServer {
 public:
  explicit FakeServer(std::string reply, std::chrono::milliseconds hold = 100ms) : reply_(std::move(reply)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 4);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, hold] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        (void)!write(c, reply_.data(), reply_.size());
        std::this_thread::sleep_for(hold);
        close(c);
      }
    });
  }
  ~FakeServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(Fingerprint, ServersThatGiveNoKey) {
  FakeServer http("HTTP/1.1 400 Bad Request\r\n\r\n");
  FakeServer banner_only("SSH-2.0-OpenSSH_9.2\r\n");
  for (int port : {http.port(), banner_only.port()}) {
    Request r = ValidForm();
    r.host = "127.0.0.1";
    r.port = port;
    auto conn = New(r, Scripts{});
    ASSERT_TRUE(conn);
    auto fp = (*conn)->Fingerprint(Context::WithTimeout(Context::Background(), 20s));
    ASSERT_FALSE(fp);
    EXPECT_TRUE(fp.error().text().starts_with("SSH проверка сервера: ")) << fp.error().text();
  }
  // A server that falls silent after its banner: the caller's limit ends the handshake.
  FakeServer silent("SSH-2.0-OpenSSH_9.2\r\n", 4s);
  Request quiet = ValidForm();
  quiet.host = "127.0.0.1";
  quiet.port = silent.port();
  auto started = std::chrono::steady_clock::now();
  auto hung = (*New(quiet, Scripts{}))->Fingerprint(Context::WithTimeout(Context::Background(), 1500ms));
  ASSERT_FALSE(hung);
  EXPECT_TRUE(hung.error().text().starts_with("SSH проверка сервера: ")) << hung.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3500ms);
  // Nobody listening: the system's error, wrapped the same way.
  Request r = ValidForm();
  r.host = "127.0.0.1";
  r.port = 1;
  auto fp = (*New(r, Scripts{}))->Fingerprint(Context::Background());
  ASSERT_FALSE(fp);
  EXPECT_EQ(fp.error().text(), "SSH проверка сервера: dial tcp 127.0.0.1:1: connect: Connection refused");
}

TEST(Connection, OverlayNodeForYggdrasilHostsOnly) {
  Request r = ValidForm();
  r.peers = std::vector<std::string>{"tcp://127.0.0.1:1"};
  r.host = "200:1234::1%eth0";  // a zone means a link-local route, not the overlay
  auto direct = New(r, Scripts{});
  ASSERT_TRUE(direct);
  EXPECT_FALSE((*direct)->overlay());
  EXPECT_EQ((*direct)->address(), "[200:1234::1%eth0]:22");

  r.host = "201:1234::1";
  auto first = New(r, Scripts{});
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE((*first)->overlay());
  // Close twice, then from the destructor: the process's one overlay stack is
  // given back exactly once, so a new connection can start its own node.
  (*first)->Close();
  (*first)->Close();
  first->reset();
  auto second = New(r, Scripts{});
  ASSERT_TRUE(second) << second.error().text();
  (*second)->Close();
}

TEST(Connection, OverlayDialRetriesUntilTheLimit) {
  Request r = ValidForm();
  r.peers = std::vector<std::string>{"tcp://127.0.0.1:1"};  // never peers
  r.host = "201:1234::1";
  auto conn = New(r, Scripts{});
  ASSERT_TRUE(conn);
  auto start = std::chrono::steady_clock::now();
  auto fp = (*conn)->Fingerprint(Context::WithTimeout(Context::Background(), 2500ms));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(fp);
  EXPECT_EQ(fp.error().text(), "SSH проверка сервера: context deadline exceeded");
  EXPECT_GE(took, 2400ms);  // it kept trying instead of giving up after the first attempt
  (*conn)->Close();
}

TEST(Scripts, BuiltInAreTheSourceFiles) {
  auto source = [](const std::string& name) {
    std::ifstream in(QUORVAL_SOURCE_DIR + std::string("/core/provision/scripts/") + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const Scripts& built = BuiltInScripts();
  EXPECT_FALSE(built.installer.empty());
  EXPECT_EQ(built.installer, source("quorval-server-install.py"));
  EXPECT_EQ(built.hook, source("quorval-server-hook.py"));
}

// Key files of both formats, encrypted or not: the pass phrase comes only from
// the form. An encrypted PEM key without one must fail at once, even for a
// process with a terminal (OpenSSL would otherwise ask on it and wait).
TEST(PrivateKeyParse, FormatsAndPassPhrases) {
  char tmpl[] = "/tmp/qv-keys-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  auto make = [&](const std::string& name, std::vector<std::string> extra) {
    std::vector<std::string> argv{"ssh-keygen", "-q", "-f", dir + "/" + name, "-C", "k"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    EXPECT_EQ(testing::RunCommand(argv), 0) << name;
    std::ifstream in(dir + "/" + name);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const std::string openssh = make("openssh", {"-t", "ed25519", "-N", "phrase one"});
  const std::string pem = make("pem", {"-t", "rsa", "-b", "2048", "-m", "PEM", "-N", "phrase two"});
  const std::string plain_pem = make("plain", {"-t", "rsa", "-b", "2048", "-m", "PEM", "-N", ""});
  ASSERT_NE(pem.find("ENCRYPTED"), std::string::npos);
  struct Case {
    const std::string* key;
    std::string pass;
    bool ok;
  };
  const Case cases[] = {
      {&openssh, "phrase one", true}, {&openssh, "", false}, {&openssh, "wrong", false},
      {&pem, "phrase two", true},     {&pem, "", false},     {&pem, "wrong", false},
      {&plain_pem, "", true},
  };
  for (const auto& c : cases) {
    auto k = PrivateKey::Parse(*c.key, c.pass);
    EXPECT_EQ(k.has_value(), c.ok) << (c.key == &pem ? "pem" : "openssh") << " '" << c.pass << "'";
  }

  // The same refusal from a child whose controlling terminal is ours to watch.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  std::string slave = ptsname(master);
  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    int tty = open(slave.c_str(), O_RDWR);  // becomes the controlling terminal
    if (tty < 0) _exit(3);
    dup2(tty, 0);
    auto k = PrivateKey::Parse(pem, "");
    _exit(k ? 1 : 0);
  }
  std::string prompt;
  int status = -1;
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 50) > 0) {
      char buf[256];
      ssize_t n = read(master, buf, sizeof buf);
      if (n > 0) prompt.append(buf, n);
    }
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) {
      status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      break;
    }
  }
  if (status == -1) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  close(master);
  EXPECT_EQ(status, 0) << "the key parse did not end on its own";
  EXPECT_EQ(prompt, "");
  testing::RunCommand({"rm", "-rf", dir});
}

// What the known_hosts files say of a key, line by line as OpenSSH writes them.
TEST(KnownHostsTest, EntriesTable) {
  char tmpl[] = "/tmp/quorval-known-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const HostKey key{"ssh-ed25519", "AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl",
                    "SHA256:x"};
  const std::string other = "AAAAC3NzaC1lZDI1NTE5AAAAIPZkfAqzKOUYSJXWqTiEFdBgVvxAQ8mClD3dCNbmF07y";
  // "|1|salt|hash" of "[example.org]:2222" with the salt below, as ssh-keygen -H makes it.
  auto hashed = [](const std::string& name) {
    const std::string salt = "0123456789abcdefghij";
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    HMAC(EVP_sha1(), salt.data(), int(salt.size()), reinterpret_cast<const unsigned char*>(name.data()),
         name.size(), out, &len);
    return "|1|" +
           Base64Encode(
               std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(salt.data()), salt.size())) +
           "|" + Base64Encode(std::span<const uint8_t>(out, len));
  };
  struct Case {
    const char* what;
    std::string line;
    std::string host = "example.org";
    int64_t port = 2222;
    KeyState want;
  };
  const Case cases[] = {
      {"bracketed name and port", "[example.org]:2222 ssh-ed25519 " + key.blob, "example.org", 2222,
       KeyState::kKnownHosts},
      {"another port is another server", "[example.org]:22 ssh-ed25519 " + other, "example.org", 2222,
       KeyState::kNew},
      {"port 22 also as the bare name", "example.org ssh-ed25519 " + key.blob, "example.org", 22,
       KeyState::kKnownHosts},
      {"a list with a comment", "a.example,[example.org]:2222 ssh-ed25519 " + key.blob + " me@laptop",
       "example.org", 2222, KeyState::kKnownHosts},
      {"a wildcard", "[*.org]:2222 ssh-ed25519 " + key.blob, "example.org", 2222, KeyState::kKnownHosts},
      {"a negated pattern wins", "[*.org]:2222,![example.org]:2222 ssh-ed25519 " + key.blob, "example.org",
       2222, KeyState::kNew},
      {"hashed name", hashed("[example.org]:2222") + " ssh-ed25519 " + key.blob, "example.org", 2222,
       KeyState::kKnownHosts},
      {"same type, other key", "[example.org]:2222 ssh-ed25519 " + other, "example.org", 2222,
       KeyState::kChanged},
      {"hashed, other key", hashed("[example.org]:2222") + " ssh-ed25519 " + other, "example.org", 2222,
       KeyState::kChanged},
      {"only another type known", "[example.org]:2222 ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAAAgQC7",
       "example.org", 2222, KeyState::kNew},
      {"the key marked revoked", "@revoked * ssh-ed25519 " + key.blob, "example.org", 2222,
       KeyState::kChanged},
      {"a CA line is no host key", "@cert-authority [example.org]:2222 ssh-ed25519 " + other, "example.org",
       2222, KeyState::kNew},
      {"IPv6 host", "[2001:db8::1]:2222 ssh-ed25519 " + key.blob, "2001:db8::1", 2222, KeyState::kKnownHosts},
      {"comment line", "# [example.org]:2222 ssh-ed25519 " + other, "example.org", 2222, KeyState::kNew},
  };
  const std::string user = dir + "/user";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(user) << c.line << "\n";
    std::string where;
    EXPECT_EQ(KnownHosts("", user).Check(c.host, c.port, key, &where), c.want);
    if (c.want == KeyState::kChanged) EXPECT_EQ(where, user);
  }
  // A match anywhere wins over a stale entry elsewhere; the own file is written only by Remember.
  std::ofstream(user) << "[example.org]:2222 ssh-ed25519 " << other << "\n";
  const KnownHosts both(dir + "/own", user);
  EXPECT_EQ(both.Check("example.org", 2222, key), KeyState::kChanged);
  ASSERT_TRUE(both.Remember("example.org", 2222, key));
  ASSERT_TRUE(both.Remember("example.org", 2222, key));
  EXPECT_EQ(both.Check("example.org", 2222, key), KeyState::kRemembered);
  std::ifstream own(dir + "/own");
  std::string text((std::istreambuf_iterator<char>(own)), {});
  EXPECT_EQ(text, "[example.org]:2222 ssh-ed25519 " + key.blob + "\n");
  auto blob = Base64Decode(key.blob);
  ASSERT_TRUE(blob);
  EXPECT_EQ(BlobKeyType(std::string_view(reinterpret_cast<const char*>(blob->data()), blob->size())),
            "ssh-ed25519");
  EXPECT_EQ(BlobKeyType("\xff\xff"), "");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quorval::provision
