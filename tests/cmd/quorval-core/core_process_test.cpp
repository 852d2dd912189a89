// SPDX-License-Identifier: GPL-3.0-or-later
// Drives the built quorval-core over pipes and checks its bytes exactly.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <memory>

#include <gtest/gtest.h>

#include "core/store/store.h"
#include "tests/cmd/quorval-core/core_process.h"
#include "tests/core/profile/fixtures.h"
#include "tests/core/store/temp_dir.h"

namespace quorval {
namespace {

using testing::CoreProcess;
using testing::ReadWhole;
using testing::TempDir;
using testing::ValidProfile;
using testing::WriteWhole;

constexpr size_t kMaxLine = 2097152;

std::string IdOf(int i) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032x", i);
  return buf;
}

std::string Unknown(int64_t id) {
  return R"({"data":null,"error":"неизвестная команда","id":)" + std::to_string(id) + "}";
}
constexpr std::string_view kBad = R"({"error":"неверная команда"})";

class CoreTest : public ::testing::Test {
 protected:
  CoreTest() : env_("XDG_CONFIG_HOME", Home()) {}

  std::string Home() const { return tmp_.path() + "/config"; }
  std::string Dir() const { return Home() + "/Quorval"; }

  // The privileged mode, started as root, runs the connection run for real: it gets
  // a network namespace, /etc and /run of its own.
  std::unique_ptr<CoreProcess> Start(std::vector<std::string> args = {}) {
    std::string err = tmp_.path() + "/stderr-" + std::to_string(++started_);
    std::string sandbox;
    if (args == std::vector<std::string>{"--vpn"} && geteuid() == 0)
      sandbox = tmp_.path() + "/sandbox-" + std::to_string(started_);
    return std::make_unique<CoreProcess>(args, Home(), err, false, sandbox);
  }

  // What the run answers to an empty profile: as root its profile check speaks first.
  static std::string EmptyProfileError() {
    return geteuid() == 0 ? "неподдерживаемая версия профиля" : "для TUN нужны права администратора";
  }

  // A stored store with the given profiles (ids 1..n), as the test process saves it.
  store::Store Prepare(int n, int64_t selected = 0) {
    store::Store s = store::Fresh();
    for (int i = 1; i <= n; ++i) EXPECT_TRUE(s.Add(ValidProfile(IdOf(i))));
    s.selected = selected;
    EXPECT_TRUE(store::Save(s));
    return s;
  }

  // Ends a control service by closing its input; expects a clean exit and no stray output.
  void Finish(CoreProcess& core) {
    core.CloseStdin();
    EXPECT_EQ(core.ReadRest(), "");
    EXPECT_EQ(core.Wait(), 0);
    EXPECT_EQ(core.Stderr(), "");
  }

  // Expects the fatal-error contract: one "error" event, the same text on stderr, status 1.
  void ExpectFatal(CoreProcess& core, const std::string& text) {
    EXPECT_EQ(core.ReadRest(), R"({"error":")" + text + R"(","type":"error"})" + "\n");
    EXPECT_EQ(core.Wait(), 1);
    EXPECT_EQ(core.Stderr(), text + "\n");
  }

  TempDir tmp_;
  testing::ScopedEnv env_;
  int started_ = 0;
};

TEST_F(CoreTest, ProtocolAnswers) {
  auto core = Start();
  struct Case {
    std::string line, answer;
  } cases[] = {
      {"{}", Unknown(0)},
      {"null", Unknown(0)},
      {"", std::string(kBad)},
      {"\r", std::string(kBad)},
      {R"({"OP":"list"})", R"({"data":{"profiles":[],"selected":0},"id":0})"},
      {R"({"op":"List"})", Unknown(0)},
      {R"({"id":"1"})", std::string(kBad)},
      {R"({"id":1.5})", std::string(kBad)},
      {R"({"id":1e3,"op":"list"})", std::string(kBad)},
      {R"({"id":3,"op":"list"} x)", std::string(kBad)},
      {R"({"id":4,"op":"list"}{})", std::string(kBad)},
      {R"({"id":5,"op":"list","index":"0"})", std::string(kBad)},
      {R"({"id":6,"op":"list","server":{"port":"22"}})", std::string(kBad)},
      {R"({"id":6,"op":"list","server":"x"})", std::string(kBad)},
      {"[]", std::string(kBad)},
      {R"("list")", std::string(kBad)},
      {"{\"id\":7,", std::string(kBad)},
      {" \t{\"id\":8,\"op\":\"list\"} \t", R"({"data":{"profiles":[],"selected":0},"id":8})"},
      {"{\"id\":9,\"op\":\"list\"}\r", R"({"data":{"profiles":[],"selected":0},"id":9})"},
      // The server form is checked before anything is dialled: here a missing user, then a missing host.
      {R"({"id":10,"op":"fingerprint","server":{"host":"h","port":22,"peers":null}})",
       R"({"data":null,"error":"неверный SSH порт или пользователь","id":10})"},
      {R"({"id":11,"op":"install","approved":"SHA256:x"})", R"({"data":null,"error":"неверный SSH адрес","id":11})"},
      {R"({"id":12,"op":"vpn","index":0})", R"({"data":null,"error":"профиль не выбран","id":12})"},
      {R"({"id":13,"op":"export","index":-1})", R"({"data":null,"error":"профиль не выбран","id":13})"},
      {R"({"id":14,"op":"delete","index":-1})", R"({"data":null,"id":14})"},
      {R"({"id":15,"op":"delete","index":0})", R"({"data":null,"id":15})"},
      {R"({"id":16,"op":"import","link":"YGG://v1/x#y"})",
       R"({"data":null,"error":"неверная ссылка ygg://v1/","id":16})"},
      {R"({"op":"list","op":"vpn","Id":17,"ID":18})", R"({"data":null,"error":"профиль не выбран","id":18})"},
      {R"({"id":-9223372036854775808,"op":"nope"})", Unknown(INT64_MIN)},
      {"{\"id\":19,\"op\":\"li\xffst\"}", Unknown(19)},
      {R"({"id":20,"op":"list","unknown":{"deep":[1,2,{"x":null}]}})",
       R"({"data":{"profiles":[],"selected":0},"id":20})"},
  };
  for (const auto& c : cases) EXPECT_EQ(core->Ask(c.line), c.answer) << "line: " << c.line;
  Finish(*core);
}

TEST_F(CoreTest, LastLineWithoutLineEnd) {
  auto core = Start();
  core->Write(R"({"id":1,"op":"list"})" "\n" R"({"id":2,"op":"list"})");
  core->CloseStdin();
  EXPECT_EQ(core->ReadRest(), R"({"data":{"profiles":[],"selected":0},"id":1})" "\n"
                              R"({"data":{"profiles":[],"selected":0},"id":2})" "\n");
  EXPECT_EQ(core->Wait(), 0);
}

std::string LineOfSize(int id, size_t total) {  // total includes the "\n"
  std::string head = R"({"id":)" + std::to_string(id) + R"(,"op":"list","pad":")";
  std::string tail = "\"}\n";
  return head + std::string(total - head.size() - tail.size(), 'a') + tail;
}

TEST_F(CoreTest, LineLimit) {
  auto core = Start();
  std::string fits = LineOfSize(1, kMaxLine);
  ASSERT_EQ(fits.size(), kMaxLine);
  std::string too_long = LineOfSize(2, kMaxLine + 1);
  core->WriteInBackground(R"({"id":0,"op":"list"})" "\n" + fits + too_long + R"({"id":3,"op":"list"})" "\n");
  EXPECT_EQ(core->ReadLine().value_or(""), R"({"data":{"profiles":[],"selected":0},"id":0})");
  EXPECT_EQ(core->ReadLine().value_or(""), R"({"data":{"profiles":[],"selected":0},"id":1})");
  core->CloseStdin();
  auto event = core->ReadLine();
  ASSERT_TRUE(event);
  EXPECT_TRUE(event->starts_with(R"({"error":")") && event->ends_with(R"(","type":"error"})")) << *event;
  EXPECT_EQ(core->ReadRest(), "");  // the line after the long one is never answered
  EXPECT_EQ(core->Wait(), 1);
  std::string text = event->substr(10, event->size() - 10 - 17);
  EXPECT_EQ(core->Stderr(), text + "\n");
}

TEST_F(CoreTest, BadArguments) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"a", "b"}, {"--vpn", "x"}, {"--vpn", "--vpn"}, {"--help", "x"}, {"--vpn", "--help"},
        {"--version", "--vpn"}, {"-h"}, {"-help"}, {"--Help"}, {"-vpn"}, {""}}) {
    auto core = Start(args);
    core->CloseStdin();
    ExpectFatal(*core, "неверные аргументы");
  }
  EXPECT_FALSE(std::filesystem::exists(Dir()));  // the store is not touched
}

// "--help" and "--version" alone print their text on standard output, exit 0 and touch no store.
TEST_F(CoreTest, HelpAndVersion) {
  auto help = Start({"--help"});
  std::string text = help->ReadRest();
  EXPECT_EQ(help->Wait(), 0);
  EXPECT_EQ(help->Stderr(), "");
  EXPECT_TRUE(text.starts_with("Usage: quorval-core\n")) << text;
  for (const char* word : {"--vpn", "--vpn-recover", "--version", "org.quorval.vpn", "quorval-core(8)", "Exit status"})
    EXPECT_NE(text.find(word), std::string::npos) << word;

  auto version = Start({"--version"});
  EXPECT_EQ(version->ReadRest(), "quorval-core " QUORVAL_PROJECT_VERSION "\n");
  EXPECT_EQ(version->Wait(), 0);
  EXPECT_EQ(version->Stderr(), "");
  EXPECT_FALSE(std::filesystem::exists(Dir()));
}

TEST_F(CoreTest, FirstStartSavesAndEveryStartReencrypts) {
  auto core = Start();
  EXPECT_EQ(core->Ask(R"({"id":1,"op":"list"})"), R"({"data":{"profiles":[],"selected":0},"id":1})");
  Finish(*core);
  struct stat st;
  ASSERT_EQ(stat(Dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((Dir() + "/local.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto first = store::Load();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->profiles);
  std::string bytes = ReadWhole(Dir() + "/profiles.dat");

  auto again = Start();
  Finish(*again);
  EXPECT_NE(ReadWhole(Dir() + "/profiles.dat"), bytes);
  EXPECT_EQ(*store::Load(), *first);
  EXPECT_EQ(testing::Names(Dir()), (std::set<std::string>{"local.key", "profiles.dat"}));
}

TEST_F(CoreTest, DamagedStoreEndsStart) {
  Prepare(1);
  std::string dat = Dir() + "/profiles.dat";
  WriteWhole(dat, std::string(27, 'x'));
  auto core = Start();
  ExpectFatal(*core, "повреждён файл профилей");
  EXPECT_EQ(ReadWhole(dat), std::string(27, 'x'));

  WriteWhole(Dir() + "/local.key", std::string(31, 'k'));
  auto again = Start();
  ExpectFatal(*again, "повреждён локальный ключ");

  WriteWhole(Dir() + "/local.key", std::string(32, 'k'));
  WriteWhole(dat, std::string(40, 'x'));
  auto third = Start();
  ExpectFatal(*third, "cipher: message authentication failed");
}

TEST_F(CoreTest, ListAndVpn) {
  store::Store s = Prepare(2, 7);
  auto core = Start();
  std::string entry2 = R"({"id":")" + IdOf(2) + R"(","name":"Дом \u003c\u0026\u003e \"сервер\"","server":"200:1234::1"})";
  std::string entry1 = entry2;
  entry1.replace(7, 32, IdOf(1));
  EXPECT_EQ(core->Ask(R"({"id":1,"op":"list"})"),
            R"({"data":{"profiles":[)" + entry1 + "," + entry2 + R"(],"selected":7},"id":1})");
  EXPECT_EQ(core->Ask(R"({"id":2,"op":"vpn","index":1})"),
            R"({"data":{"profile":)" + profile::ToJSON((*s.profiles)[1]) + R"(,"seed":")" + s.seed +
                R"("},"id":2})");
  EXPECT_EQ(core->Ask(R"({"id":3,"op":"vpn","index":2})"), R"({"data":null,"error":"профиль не выбран","id":3})");
  Finish(*core);
  EXPECT_EQ(store::Load()->selected, 1);
}

TEST_F(CoreTest, VpnWithFailingSaveAnswersDataAndError) {
  store::Store s = Prepare(2);
  auto core = Start();
  EXPECT_NE(core->Ask(R"({"id":1,"op":"list"})").find(R"("selected":0},"id":1})"), std::string::npos);
  // The save fails from here on: the key file is damaged under the running service.
  WriteWhole(Dir() + "/local.key", std::string(31, 'k'));
  std::string previous = ReadWhole(Dir() + "/profiles.dat");
  EXPECT_EQ(core->Ask(R"({"id":2,"op":"vpn","index":1})"),
            R"({"data":{"profile":)" + profile::ToJSON((*s.profiles)[1]) + R"(,"seed":")" + s.seed +
                R"("},"error":"повреждён локальный ключ","id":2})");
  // The in-memory change stays.
  EXPECT_NE(core->Ask(R"({"id":3,"op":"list"})").find(R"("selected":1},"id":3})"), std::string::npos);
  EXPECT_EQ(ReadWhole(Dir() + "/profiles.dat"), previous);
  Finish(*core);
  EXPECT_EQ(testing::Names(Dir()), (std::set<std::string>{"local.key", "profiles.dat"}));
}

// Makes dir read-only inside the mount namespace of process pid (root only).
bool ReadOnlyIn(pid_t pid, const std::string& dir) {
  pid_t helper = fork();
  if (helper == 0) {
    int ns = open(("/proc/" + std::to_string(pid) + "/ns/mnt").c_str(), O_RDONLY);
    bool ok = ns >= 0 && setns(ns, CLONE_NEWNS) == 0 &&
              mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
              mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(helper, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(CoreTest, VpnWithReadOnlyDirectory) {
  store::Store s = Prepare(2);
  bool root = geteuid() == 0;
  std::unique_ptr<CoreProcess> core;
  if (root) {
    // Mode bits do not stop root: the service gets a private mount namespace
    // in which its directory is then made read-only.
    core = std::make_unique<CoreProcess>(std::vector<std::string>{}, Home(), tmp_.path() + "/stderr-ro",
                                         /*private_mounts=*/true);
  } else {
    core = Start();
  }
  std::string first = core->Ask(R"({"id":1,"op":"list"})");
  if (root && first == "<no answer>") GTEST_SKIP() << "no mount namespaces here (needs CAP_SYS_ADMIN)";
  ASSERT_NE(first, "<no answer>");
  if (root) {
    ASSERT_TRUE(ReadOnlyIn(core->pid(), Dir()));
  } else {
    chmod(Dir().c_str(), 0500);
  }
  std::string answer = core->Ask(R"({"id":2,"op":"vpn","index":0})");
  if (!root) chmod(Dir().c_str(), 0700);
  std::string head = R"({"data":{"profile":)" + profile::ToJSON((*s.profiles)[0]) + R"(,"seed":")" + s.seed +
                     R"("},"error":")";
  EXPECT_TRUE(answer.starts_with(head)) << answer;
  EXPECT_TRUE(answer.ends_with(R"(","id":2})")) << answer;
  EXPECT_NE(answer.find(root ? "Read-only file system" : "Permission denied"), std::string::npos) << answer;
  Finish(*core);
  EXPECT_EQ(testing::Names(Dir()), (std::set<std::string>{"local.key", "profiles.dat"}));
  EXPECT_EQ(store::Load()->selected, 0);  // the previous file stayed
}

TEST_F(CoreTest, DeleteRules) {
  Prepare(3, 2);
  auto core = Start();
  EXPECT_EQ(core->Ask(R"({"id":1,"op":"delete","index":3})"), R"({"data":null,"id":1})");
  EXPECT_EQ(core->Ask(R"({"id":2,"op":"delete","index":1})"), R"({"data":null,"id":2})");
  std::string list = core->Ask(R"({"id":3,"op":"list"})");
  EXPECT_NE(list.find(IdOf(1)), std::string::npos);
  EXPECT_EQ(list.find(IdOf(2)), std::string::npos);
  EXPECT_LT(list.find(IdOf(1)), list.find(IdOf(3)));
  EXPECT_NE(list.find(R"("selected":0})"), std::string::npos);
  EXPECT_EQ(core->Ask(R"({"id":4,"op":"delete"})"), R"({"data":null,"id":4})");
  EXPECT_EQ(core->Ask(R"({"id":5,"op":"delete","index":0})"), R"({"data":null,"id":5})");
  EXPECT_EQ(core->Ask(R"({"id":6,"op":"list"})"), R"({"data":{"profiles":[],"selected":0},"id":6})");
  Finish(*core);
  auto s = store::Load();
  ASSERT_TRUE(s->profiles);  // an emptied list stays a list
  EXPECT_TRUE(s->profiles->empty());
}

// The "data" string member of an answer line.
std::string DataText(const std::string& answer) {
  auto v = json::Parse(answer);
  for (const auto& [k, val] : v->members)
    if (k == "data") return val.text;
  return "";
}

TEST_F(CoreTest, ExportImportRoundTrip) {
  profile::Profile p = ValidProfile(IdOf(9));
  p.name = "Сервер\tс табуляцией & <скобками>";
  p.peers = std::vector<std::string>{"tls://a.example:443?key=1", "quic://[200::1]:1234", "TCP://h:1"};
  store::Store s = store::Fresh();
  ASSERT_TRUE(s.Add(p));
  ASSERT_TRUE(store::Save(s));

  auto a = Start();
  std::string answer = a->Ask(R"({"id":1,"op":"export","index":0})");
  std::string link = DataText(answer);
  ASSERT_TRUE(link.starts_with("ygg://v1/")) << answer;
  EXPECT_EQ(answer, R"({"data":")" + link + R"(","id":1})");
  EXPECT_EQ(a->Ask(R"({"id":2,"op":"export","index":1})"), R"({"data":null,"error":"профиль не выбран","id":2})");
  Finish(*a);
  auto opened = profile::Open(link);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, p);

  // Into another device's store.
  TempDir other;
  std::string other_home = other.path() + "/config";
  CoreProcess b({}, other_home, other.path() + "/stderr");
  EXPECT_EQ(b.Ask(R"({"id":3,"op":"import","link":")" + link + R"( \n"})"), R"({"data":null,"id":3})");
  std::string vpn = b.Ask(R"({"id":4,"op":"vpn","index":0})");
  EXPECT_TRUE(vpn.starts_with(R"({"data":{"profile":)" + profile::ToJSON(p) + R"(,"seed":")")) << vpn;
  b.CloseStdin();
  EXPECT_EQ(b.Wait(), 0);
  testing::ScopedEnv env("XDG_CONFIG_HOME", other_home);
  auto stored = store::Load();
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored->profiles)[0], p);
  EXPECT_EQ(stored->selected, 0);
}

TEST_F(CoreTest, ImportReplacesInPlace) {
  Prepare(3, 0);
  profile::Profile changed = ValidProfile(IdOf(2));
  changed.name = "заменённый";
  changed.mtu = 1300;
  std::string link = *profile::Seal(changed);
  auto core = Start();
  EXPECT_EQ(core->Ask(R"({"id":1,"op":"import","link":")" + link + R"("})"), R"({"data":null,"id":1})");
  std::string list = core->Ask(R"({"id":2,"op":"list"})");
  EXPECT_NE(list.find(R"(,{"id":")" + IdOf(2) + R"(","name":"заменённый",)"), std::string::npos) << list;
  EXPECT_LT(list.find(IdOf(1)), list.find(IdOf(2)));
  EXPECT_LT(list.find(IdOf(2)), list.find(IdOf(3)));
  EXPECT_NE(list.find(R"("selected":1},"id":2})"), std::string::npos) << list;
  // A damaged link changes nothing.
  std::string broken = link;
  broken[20] = broken[20] == 'A' ? 'B' : 'A';
  EXPECT_EQ(core->Ask(R"({"id":3,"op":"import","link":")" + broken + R"("})"),
            R"({"data":null,"error":"проверка подлинности профиля не пройдена","id":3})");
  Finish(*core);
  auto s = store::Load();
  ASSERT_EQ(s->size(), 3u);
  EXPECT_EQ((*s->profiles)[1], changed);
  EXPECT_EQ(s->selected, 1);
}

TEST_F(CoreTest, ImportIntoFullStore) {
  store::Store s = store::Fresh();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(s.Add(ValidProfile(IdOf(i))));
  ASSERT_TRUE(store::Save(s));
  auto core = Start();
  EXPECT_EQ(core->Ask(R"({"id":1,"op":"import","link":")" + *profile::Seal(ValidProfile(IdOf(100))) + R"("})"),
            R"({"data":null,"error":"слишком много профилей","id":1})");
  EXPECT_EQ(core->Ask(R"({"id":2,"op":"import","link":")" + *profile::Seal(ValidProfile(IdOf(50))) + R"("})"),
            R"({"data":null,"id":2})");
  Finish(*core);
  EXPECT_EQ(store::Load()->selected, 50);
}

// ---- privileged mode: the process contract around the connection run ----

std::string VpnLine(const profile::Profile& p, const std::string& seed) {
  return R"({"profile":)" + profile::ToJSON(p) + R"(,"seed":")" + seed + R"("})" "\n";
}

TEST_F(CoreTest, VpnModeInput) {
  {
    auto core = Start({"--vpn"});
    core->CloseStdin();
    ExpectFatal(*core, "EOF");
  }
  {
    auto core = Start({"--vpn"});
    core->Write(R"({"profile":{},"seed":""})");  // no line end
    core->CloseStdin();
    ExpectFatal(*core, "EOF");
  }
  {
    std::string big = R"({"seed":")" + std::string(131073 - 12, 'a') + "\"}\n";
    ASSERT_EQ(big.size(), 131073u);
    auto core = Start({"--vpn"});
    core->WriteInBackground(big);
    ExpectFatal(*core, "профиль слишком большой");
  }
  {
    // Exactly at the limit the line is decoded and reaches the run, whose checks reject the empty profile.
    std::string fits = R"({"seed":")" + std::string(131072 - 12, 'a') + "\"}\n";
    ASSERT_EQ(fits.size(), 131072u);
    auto core = Start({"--vpn"});
    core->WriteInBackground(fits);
    ExpectFatal(*core, EmptyProfileError());
  }
  {
    auto core = Start({"--vpn"});
    core->Write("{\"profile\":{},\"extra\":[1,2]}\nignored bytes\n{\"more\":1}\n");
    ExpectFatal(*core, EmptyProfileError());
  }
  {
    auto core = Start({"--vpn"});
    core->Write("not json\n");
    core->ReadLine();  // decoder's own words, whatever they are
    EXPECT_EQ(core->Wait(), 1);
    EXPECT_NE(core->Stderr(), "");
  }
  EXPECT_FALSE(std::filesystem::exists(Dir()));  // the privileged mode never touches the store
}

TEST_F(CoreTest, NoSecretsInErrors) {
  profile::Profile p = ValidProfile();
  std::string seed(64, 'c');
  std::vector<std::string> secrets = {p.private_key, p.preshared_key, seed};
  std::string all_output;
  auto collect = [&](CoreProcess& core) {
    core.CloseStdin();
    core.ReadRest();
    core.Wait();
    all_output += core.AllOutput() + core.Stderr();
  };
  {
    // A wrong type after the keys: the decoder's error must not quote them.
    auto core = Start({"--vpn"});
    core->Write(R"({"seed":")" + seed + R"(","profile":{"private_key":")" + p.private_key +
                R"(","preshared_key":")" + p.preshared_key + R"(","port":"51840"}})" "\n");
    collect(*core);
  }
  {
    // A full valid input reaching the run.
    auto core = Start({"--vpn"});
    core->Write(VpnLine(p, seed));
    collect(*core);
  }
  {
    p.mtu = 9000;  // a link whose profile fails validation after opening
    auto bad_link = testing::LinkAround(profile::ToJSON(p));
    auto core = Start();
    core->Ask(R"({"id":1,"op":"import","link":")" + bad_link + R"("})");
    core->Ask(R"({"id":2,"op":"list","server":{"password":")" + p.private_key + R"(","port":"x"}})");
    collect(*core);
  }
  EXPECT_NE(all_output, "");
  for (const auto& s : secrets) EXPECT_EQ(all_output.find(s), std::string::npos) << s;
  EXPECT_EQ(all_output.find(p.private_key.substr(0, 12)), std::string::npos);
}

}  // namespace
}  // namespace quorval
