// SPDX-License-Identifier: GPL-3.0-or-later
// The store's files and rules: directory, local.key, profiles.dat, Add and
// Validate, and the atomic save on every way out.
#include "core/store/store.h"

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <thread>

#include <gtest/gtest.h>

#include "lib/base/hex.h"
#include "lib/base/random.h"
#include "tests/core/profile/fixtures.h"
#include "tests/core/store/temp_dir.h"

namespace quorval::store {
namespace {

using testing::Names;
using testing::ReadWhole;
using testing::TempDir;
using testing::ValidProfile;
using testing::WriteWhole;

std::string IdOf(int i) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032x", i);
  return buf;
}

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() : env_("XDG_CONFIG_HOME", tmp_.path() + "/config") { umask(022); }

  std::string Dir() const { return tmp_.path() + "/config/Quorval"; }
  std::string KeyPath() const { return Dir() + "/local.key"; }
  std::string DatPath() const { return Dir() + "/profiles.dat"; }

  // Encrypts any plaintext as profiles.dat under the current local.key.
  void WriteStorePlaintext(std::string_view plain) {
    auto lc = localCipher();
    ASSERT_TRUE(lc);
    std::array<uint8_t, 12> nonce;
    MustRandomBytes(nonce);
    auto box = lc->cipher.Seal(nonce, {reinterpret_cast<const uint8_t*>(plain.data()), plain.size()},
                               "QuorvalStore/v1");
    WriteWhole(DatPath(), {reinterpret_cast<const char*>(box->data()), box->size()});
  }

  std::string DecryptedFile() {
    auto lc = localCipher();
    std::string data = ReadWhole(DatPath());
    auto plain = lc->cipher.Open({reinterpret_cast<const uint8_t*>(data.data()), data.size()}, "QuorvalStore/v1");
    EXPECT_TRUE(plain);
    return plain ? std::string(plain->begin(), plain->end()) : "";
  }

  std::string LoadError() {
    auto s = Load();
    return s ? "ok" : s.error().text();
  }

  Store TwoProfiles() {
    Store s = Fresh();
    EXPECT_TRUE(s.Add(ValidProfile(IdOf(1))));
    EXPECT_TRUE(s.Add(ValidProfile(IdOf(2))));
    return s;
  }

  TempDir tmp_;
  testing::ScopedEnv env_;
};

TEST_F(StoreTest, FirstStartCreatesDirectoryKeyAndFile) {
  auto s = Load();
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->profiles);
  EXPECT_EQ(s->selected, 0);
  EXPECT_EQ(s->seed.size(), 64u);
  EXPECT_EQ(s->seed.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(DatPath()));  // Load writes nothing

  struct stat st;
  ASSERT_EQ(stat(Dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((tmp_.path() + "/config").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(KeyPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);

  ASSERT_TRUE(Save(*s));
  ASSERT_EQ(stat(DatPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(DecryptedFile(), R"({"profiles":null,"selected":0,"seed":")" + s->seed + R"("})");
  EXPECT_EQ(Names(Dir()), (std::set<std::string>{"local.key", "profiles.dat"}));
  auto again = Load();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *s);
}

TEST_F(StoreTest, ExistingDirectoryModeIsLeftAlone) {
  std::filesystem::create_directories(Dir());
  chmod(Dir().c_str(), 0755);
  ASSERT_TRUE(Load());
  struct stat st;
  ASSERT_EQ(stat(Dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(StoreTest, DirectoryFromEnvironment) {
  {
    testing::ScopedEnv rel("XDG_CONFIG_HOME", "relative/dir");
    auto d = Directory();
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().text(), "path in $XDG_CONFIG_HOME is relative");
  }
  {
    testing::ScopedEnv empty("XDG_CONFIG_HOME", "");
    testing::ScopedEnv home("HOME", tmp_.path() + "/home");
    EXPECT_EQ(Directory().value_or("?"), tmp_.path() + "/home/.config/Quorval");
  }
  {
    testing::ScopedEnv empty("XDG_CONFIG_HOME", "");
    testing::ScopedEnv home("HOME", "");
    EXPECT_FALSE(Directory());
  }
  {
    WriteWhole(tmp_.path() + "/file", "x");
    testing::ScopedEnv file("XDG_CONFIG_HOME", tmp_.path() + "/file");
    EXPECT_FALSE(Directory());
  }
}

TEST_F(StoreTest, SavedStoreRoundTrips) {
  Store s = TwoProfiles();
  s.selected = 7;  // never checked against the list
  ASSERT_TRUE(Save(s));
  auto back = Load();
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
  EXPECT_EQ(back->selected, 7);
  ASSERT_TRUE(Save(*back));
  EXPECT_EQ(Load()->selected, 7);
  // Nothing of a key reaches the file in clear.
  EXPECT_EQ(ReadWhole(DatPath()).find(ValidProfile().private_key), std::string::npos);
}

TEST_F(StoreTest, EmptiedListIsWrittenAsEmpty) {
  Store s = TwoProfiles();
  s.profiles->clear();
  ASSERT_TRUE(Save(s));
  EXPECT_TRUE(DecryptedFile().starts_with(R"({"profiles":[],"selected":)"));
  auto back = Load();
  ASSERT_TRUE(back->profiles);
  EXPECT_TRUE(back->profiles->empty());
}

TEST_F(StoreTest, DamagedLocalKey) {
  ASSERT_TRUE(Save(Fresh()));
  std::string before = ReadWhole(DatPath());
  for (size_t n : {0, 31, 33}) {
    WriteWhole(KeyPath(), std::string(n, 'k'));
    EXPECT_EQ(LoadError(), "повреждён локальный ключ") << n;
    auto saved = Save(Fresh());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text(), "повреждён локальный ключ") << n;
    EXPECT_EQ(ReadWhole(DatPath()), before);
  }
}

TEST_F(StoreTest, DamagedFile) {
  ASSERT_TRUE(Save(TwoProfiles()));
  std::string good = ReadWhole(DatPath());
  struct Case {
    std::string data, want;
  } cases[] = {
      {std::string(27, 'x'), "повреждён файл профилей"},
      {"", "повреждён файл профилей"},
      {std::string(28, 'x'), "cipher: message authentication failed"},
      {std::string(4194304, 'x'), "cipher: message authentication failed"},
      {std::string(4194305, 'x'), "повреждён файл профилей"},
  };
  for (const auto& c : cases) {
    WriteWhole(DatPath(), c.data);
    EXPECT_EQ(LoadError(), c.want) << c.data.size();
    EXPECT_EQ(ReadWhole(DatPath()), c.data);  // never repaired or replaced
  }
  for (size_t at : {size_t{0}, size_t{11}, size_t{12}, good.size() / 2, good.size() - 16, good.size() - 1}) {
    std::string flipped = good;
    flipped[at] ^= 0x20;
    WriteWhole(DatPath(), flipped);
    EXPECT_EQ(LoadError(), "cipher: message authentication failed") << at;
  }
}

TEST_F(StoreTest, FileOfAnotherKey) {
  ASSERT_TRUE(Save(TwoProfiles()));
  std::array<uint8_t, 32> other;
  MustRandomBytes(other);
  WriteWhole(KeyPath(), {reinterpret_cast<const char*>(other.data()), other.size()});
  EXPECT_EQ(LoadError(), "cipher: message authentication failed");
}

TEST_F(StoreTest, StoredContentRules) {
  std::string seed(64, 'a');
  std::string p = profile::ToJSON(ValidProfile());
  std::string bad_mtu = p;
  bad_mtu.replace(bad_mtu.find("\"mtu\":1200"), 10, "\"mtu\":1500");
  std::string hundred_one = "[";
  for (int i = 0; i < 101; ++i) hundred_one += (i ? "," : "") + profile::ToJSON(ValidProfile(IdOf(i)));
  hundred_one += "]";
  struct Case {
    std::string plain, want;
  } cases[] = {
      {R"({"profiles":null,"selected":0,"seed":")" + seed + "\"}", "ok"},
      {R"({"PROFILES":[)" + p + R"(],"Selected":3,"SEED":")" + seed + R"(","other":[1,2]})", "ok"},
      {R"({"profiles":[],"seed":")" + std::string(63, 'a') + "\"}", "повреждена идентичность Yggdrasil"},
      {R"({"profiles":[],"seed":""})", "повреждена идентичность Yggdrasil"},
      {R"({"profiles":[]})", "повреждена идентичность Yggdrasil"},
      {R"({"seed":")" + std::string(64, 'g') + "\"}", "повреждена идентичность Yggdrasil"},
      {R"({"profiles":)" + hundred_one + R"(,"seed":")" + seed + "\"}", "слишком много профилей"},
      {R"({"profiles":[)" + bad_mtu + R"(],"seed":")" + seed + "\"}", "неверный MTU"},
  };
  for (const auto& c : cases) {
    WriteStorePlaintext(c.plain);
    EXPECT_EQ(LoadError(), c.want) << c.plain.substr(0, 80);
  }
  // Decoder errors pass through in their own words.
  for (std::string bad : {std::string("not json"), R"({"seed":")" + seed + R"("} x)",
                          R"({"selected":"7","seed":")" + seed + "\"}", R"({"profiles":{},"seed":")" + seed + "\"}",
                          R"({"profiles":[1],"seed":")" + seed + "\"}"}) {
    WriteStorePlaintext(bad);
    std::string err = LoadError();
    EXPECT_NE(err, "ok") << bad;
    EXPECT_EQ(err.find(seed), std::string::npos);
  }
}

TEST_F(StoreTest, AddReplacesInPlaceAndSelects) {
  Store s = Fresh();
  ASSERT_FALSE(s.profiles);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.Add(ValidProfile(IdOf(i))));
  EXPECT_EQ(s.selected, 2);
  auto renamed = ValidProfile(IdOf(1));
  renamed.name = "новое имя";
  ASSERT_TRUE(s.Add(renamed));
  EXPECT_EQ(s.size(), 3u);
  EXPECT_EQ((*s.profiles)[1].name, "новое имя");
  EXPECT_EQ(s.selected, 1);
  // Ids are compared byte for byte: upper case is another profile.
  auto upper = ValidProfile("0000000000000000000000000000000A");
  auto lower = ValidProfile("0000000000000000000000000000000a");
  ASSERT_TRUE(s.Add(lower));
  ASSERT_TRUE(s.Add(upper));
  EXPECT_EQ(s.size(), 5u);

  auto invalid = ValidProfile(IdOf(1));
  invalid.mtu = 1;
  Store before = s;
  EXPECT_EQ(s.Add(invalid).error().text(), "неверный MTU");
  EXPECT_EQ(s, before);
}

TEST_F(StoreTest, AddAtTheLimit) {
  Store s = Fresh();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(s.Add(ValidProfile(IdOf(i))));
  s.selected = 0;
  Store before = s;
  auto st = s.Add(ValidProfile(IdOf(100)));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "слишком много профилей");
  EXPECT_EQ(s, before);
  auto replaced = ValidProfile(IdOf(57));
  replaced.name = "заменён";
  ASSERT_TRUE(s.Add(replaced));
  EXPECT_EQ(s.selected, 57);
  EXPECT_EQ((*s.profiles)[57].name, "заменён");
  ASSERT_TRUE(Save(s));
  EXPECT_EQ(Load()->size(), 100u);
}

TEST_F(StoreTest, InvalidStoreIsNotWritten) {
  Store s = Fresh();
  s.seed = "abc";
  EXPECT_EQ(Save(s).error().text(), "повреждена идентичность Yggdrasil");
  EXPECT_FALSE(std::filesystem::exists(Dir()));  // not even the key was made
}

// The save's failure checks: a clear error, the previous file as it was, no temporary file.
class SaveFailure : public StoreTest {
 protected:
  void SetUp() override {
    Store s = TwoProfiles();
    ASSERT_TRUE(Save(s));
    previous_ = ReadWhole(DatPath());
  }
  void ExpectUntouched() {
    EXPECT_EQ(ReadWhole(DatPath()), previous_);
    EXPECT_EQ(Names(Dir()), (std::set<std::string>{"local.key", "profiles.dat"}));
    EXPECT_TRUE(Load());
  }
  // Runs Save in a child process prepared by setup; returns its error text ("ok" on success).
  std::string SaveInChild(const std::function<bool()>& setup, bool* skipped = nullptr) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      std::string msg;
      if (!setup()) {
        msg = "\x01skip";
      } else {
        Store s = TwoProfiles();
        auto st = Save(s);
        msg = st ? "ok" : st.error().text();
      }
      (void)!write(fds[1], msg.data(), msg.size());
      _exit(0);
    }
    close(fds[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    if (skipped) *skipped = out == "\x01skip";
    return out;
  }
  std::string previous_;
};

TEST_F(SaveFailure, ReadOnlyDirectory) {
  if (geteuid() == 0) {
    // Mode bits do not stop root: make the directory read-only in a private mount namespace.
    bool skipped = false;
    std::string dir = Dir();
    std::string err = SaveInChild(
        [&] {
          if (unshare(CLONE_NEWNS) != 0) return false;
          if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
          if (mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
          return mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
        },
        &skipped);
    if (skipped) GTEST_SKIP() << "no mount namespace here (needs CAP_SYS_ADMIN); write failure is covered below";
    EXPECT_NE(err.find("Read-only file system"), std::string::npos) << err;
  } else {
    ASSERT_EQ(chmod(Dir().c_str(), 0500), 0);
    auto st = Save(TwoProfiles());
    chmod(Dir().c_str(), 0700);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find("Permission denied"), std::string::npos) << st.error().text();
  }
  ExpectUntouched();
}

TEST_F(SaveFailure, WriteFails) {
  // The file size limit lets the temporary file be created but not written.
  std::string err = SaveInChild([] {
    signal(SIGXFSZ, SIG_IGN);
    rlimit lim{16, 16};
    return setrlimit(RLIMIT_FSIZE, &lim) == 0;
  });
  EXPECT_NE(err.find("write "), std::string::npos) << err;
  EXPECT_NE(err.find("File too large"), std::string::npos) << err;
  ExpectUntouched();
}

TEST_F(SaveFailure, RenameFails) {
  // A directory in the target's place makes the rename fail after a complete write.
  std::string moved = tmp_.path() + "/previous.dat";
  ASSERT_EQ(rename(DatPath().c_str(), moved.c_str()), 0);
  ASSERT_EQ(mkdir(DatPath().c_str(), 0700), 0);
  WriteWhole(DatPath() + "/keep", "x");
  auto st = Save(TwoProfiles());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("rename "), std::string::npos) << st.error().text();
  EXPECT_EQ(Names(Dir()), (std::set<std::string>{"local.key", "profiles.dat"}));
  EXPECT_EQ(ReadWhole(DatPath() + "/keep"), "x");
}

TEST_F(StoreTest, ConcurrentKeyCreatorsShareOneKey) {
  for (int round = 0; round < 20; ++round) {
    TempDir dir;
    testing::ScopedEnv env("XDG_CONFIG_HOME", dir.path());
    constexpr int kThreads = 6;
    std::barrier start(kThreads);
    std::vector<std::string> boxes(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        auto lc = localCipher();
        if (!lc) {
          boxes[t] = "error: " + lc.error().text();
          return;
        }
        std::array<uint8_t, 12> nonce{};
        auto box = lc->cipher.Seal(nonce, {}, "probe");
        boxes[t] = HexEncode(*box);
      });
    }
    for (auto& t : threads) t.join();
    for (int t = 1; t < kThreads; ++t) ASSERT_EQ(boxes[t], boxes[0]) << "round " << round;
    ASSERT_FALSE(boxes[0].starts_with("error"));
  }
}

}  // namespace
}  // namespace quorval::store
