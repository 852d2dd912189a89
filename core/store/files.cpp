// SPDX-License-Identifier: GPL-3.0-or-later
// The store's files: the directory, local.key and the atomic save of profiles.dat.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "lib/base/random.h"
#include "lib/base/wipe.h"
#include "core/store/store.h"

namespace quorval::store {
namespace {

constexpr std::string_view kAssociatedData = "QuorvalStore/v1";
constexpr size_t kMinFile = AesGcm::kOverhead;
constexpr size_t kMaxFile = 4 * 1024 * 1024;
constexpr int kTempAttempts = 10000;

Status MkdirAll(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(Error::FromErrno(ENOTDIR, "mkdir " + path));
  }
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = MkdirAll(path.substr(0, slash)); !parent) return parent;
  }
  if (mkdir(path.c_str(), 0700) != 0) {
    int err = errno;
    // Someone else may have made it in between.
    if (err == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(Error::FromErrno(err, "mkdir " + path));
  }
  return Ok();
}

// Reads at most limit + 1 bytes, enough to tell a file over the limit.
Result<std::string> ReadFile(const std::string& path, size_t limit) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open " + path));
  std::string data;
  size_t cap = std::min<size_t>(limit + 1, 64 * 1024);
  for (;;) {
    if (data.size() > limit) break;
    size_t old = data.size();
    data.resize(std::min(std::max(cap, old * 2), limit + 1));
    ssize_t n = read(fd, data.data() + old, data.size() - old);
    if (n < 0 && errno == EINTR) {
      data.resize(old);
      continue;
    }
    if (n < 0) {
      int err = errno;
      close(fd);
      return Fail(Error::FromErrno(err, "read " + path));
    }
    data.resize(old + static_cast<size_t>(n));
    if (n == 0) break;
  }
  close(fd);
  return data;
}

Status WriteAll(int fd, const uint8_t* p, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return Fail(Error::FromErrno(errno, "write " + path));
    p += w;
    n -= static_cast<size_t>(w);
  }
  return Ok();
}

// Creates local.key exclusively with the given bytes. EEXIST is passed on.
Status CreateKeyFile(const std::string& path, std::span<const uint8_t> key) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open " + path));
  Status written = WriteAll(fd, key.data(), key.size(), path);
  close(fd);
  if (!written) {
    // Nothing can have been encrypted under a key that was never written whole;
    // leaving the stub would fail every later start.
    unlink(path.c_str());
    return written;
  }
  return Ok();
}

// Reads local.key. A creator makes the file first and writes its 32 bytes
// just after, so a short key is read again for a moment before it counts as damaged.
Result<std::string> ReadKey(const std::string& path) {
  for (int attempt = 0;; ++attempt) {
    auto key = ReadFile(path, AesGcm::kKeySize);
    if (!key || key->size() >= AesGcm::kKeySize || attempt == 200) return key;
    usleep(1000);
  }
}

Result<std::string> ReadOrCreateKey(const std::string& path) {
  auto data = ReadKey(path);
  if (data || !data.error().Is(ErrorKind::kNotExist)) return data;
  std::array<uint8_t, AesGcm::kKeySize> key;
  if (auto st = RandomBytes(key); !st) return std::unexpected(st.error());
  auto created = CreateKeyFile(path, key);
  if (created) {
    std::string out(key.begin(), key.end());
    Wipe(key);
    return out;
  }
  Wipe(key);
  // Another process created it in between: use its key.
  if (created.error().Is(ErrorKind::kExist)) return ReadKey(path);
  return std::unexpected(created.error());
}

// Writes data to a fresh "profiles-<n>" file and renames it over profiles.dat.
Status WriteAtomically(const std::string& dir, std::span<const uint8_t> data) {
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    tmp = dir + "/profiles-" + std::to_string(MustRandomUint32());
    fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return Fail(Error::FromErrno(errno, "open " + tmp));

  bool renamed = false;
  struct Cleanup {
    const std::string& path;
    const bool& renamed;
    ~Cleanup() {
      if (!renamed) unlink(path.c_str());
    }
  } cleanup{tmp, renamed};

  Status st = Ok();
  if (fchmod(fd, 0600) != 0) st = Fail(Error::FromErrno(errno, "chmod " + tmp));
  if (st) st = WriteAll(fd, data.data(), data.size(), tmp);
  if (st && fsync(fd) != 0) st = Fail(Error::FromErrno(errno, "sync " + tmp));
  int close_rc = close(fd);
  int close_errno = errno;
  if (!st) return st;
  if (close_rc != 0) return Fail(Error::FromErrno(close_errno, "close " + tmp));

  std::string target = dir + "/profiles.dat";
  if (rename(tmp.c_str(), target.c_str()) != 0)
    return Fail(Error::FromErrno(errno, "rename " + tmp + " " + target));
  renamed = true;
  return Ok();
}

}  // namespace

Result<std::string> Directory() {
  std::string base;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg) {
    if (xdg[0] != '/') return Fail("path in $XDG_CONFIG_HOME is relative");
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return Fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
    base = std::string(home) + "/.config";
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::string dir = (base == "/" ? "" : base) + "/Quorval";
  if (auto st = MkdirAll(dir); !st) return std::unexpected(st.error());
  return dir;
}

Result<LocalCipher> localCipher() {
  auto dir = Directory();
  if (!dir) return std::unexpected(dir.error());
  auto key = ReadOrCreateKey(*dir + "/local.key");
  if (!key) return std::unexpected(key.error());
  if (key->size() != AesGcm::kKeySize) {
    Wipe(*key);
    return Fail("повреждён локальный ключ");
  }
  auto cipher = AesGcm::New({reinterpret_cast<const uint8_t*>(key->data()), key->size()});
  Wipe(*key);
  if (!cipher) return std::unexpected(cipher.error());
  return LocalCipher{*cipher, *dir};
}

Result<Store> Load() {
  auto lc = localCipher();
  if (!lc) return std::unexpected(lc.error());
  auto data = ReadFile(lc->dir + "/profiles.dat", kMaxFile);
  if (!data) {
    if (data.error().Is(ErrorKind::kNotExist)) return Fresh();
    return std::unexpected(data.error());
  }
  if (data->size() < kMinFile || data->size() > kMaxFile) return Fail("повреждён файл профилей");
  auto plain = lc->cipher.Open({reinterpret_cast<const uint8_t*>(data->data()), data->size()}, kAssociatedData);
  if (!plain) return std::unexpected(plain.error());
  struct Wiper {
    std::vector<uint8_t>& v;
    ~Wiper() { Wipe(v); }
  } wiper{*plain};
  auto value = json::Parse({reinterpret_cast<const char*>(plain->data()), plain->size()});
  if (!value) return std::unexpected(value.error());
  Store s;
  auto bound = FromJSON(*value, s);
  json::WipeValue(*value);
  if (!bound) return std::unexpected(bound.error());
  if (auto st = s.Validate(); !st) return std::unexpected(st.error());
  return s;
}

Status Save(const Store& s) {
  if (auto st = s.Validate(); !st) return st;
  auto lc = localCipher();
  if (!lc) return std::unexpected(lc.error());
  std::string plain = ToJSON(s);
  std::array<uint8_t, AesGcm::kNonceSize> nonce;
  if (auto st = RandomBytes(nonce); !st) {
    Wipe(plain);
    return st;
  }
  auto box = lc->cipher.Seal(nonce, {reinterpret_cast<const uint8_t*>(plain.data()), plain.size()},
                             kAssociatedData);
  Wipe(plain);
  if (!box) return std::unexpected(box.error());
  return WriteAtomically(lc->dir, *box);
}

}  // namespace quorval::store
