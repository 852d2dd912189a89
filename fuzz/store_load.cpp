// SPDX-License-Identifier: GPL-3.0-or-later
// The store files as found on disk (profiles.dat and local.key in the
// configuration folder) read back by Load. The first byte picks what the rest
// is: 0 the raw profiles.dat, 1 the raw local.key (with a valid
// profiles.dat), otherwise the plaintext of profiles.dat, sealed here under
// the key in local.key as the store does, to reach the JSON and the checks.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/store/store.h"
#include "lib/base/aesgcm.h"

using namespace quorval;

namespace {

// The associated data profiles.dat is sealed with (a fixed part of the file format).
constexpr std::string_view kStoreAssociatedData = "QuorvalStore/v1";

// A private configuration folder for the whole run (in memory where /dev/shm exists).
const std::string& Dir() {
  static const std::string* dir = [] {
    static char top[] = "/dev/shm/quorval-fuzz-store-XXXXXX";
    if (!mkdtemp(top)) {
      std::strcpy(top, "/tmp/quorval-fuzz-store-XXXXXX");
      if (!mkdtemp(top)) abort();
    }
    setenv("XDG_CONFIG_HOME", top, 1);
    auto* d = new std::string(std::string(top) + "/Quorval");  // kept until exit, for the handler below
    if (mkdir(d->c_str(), 0700) != 0) abort();
    atexit([] {
      unlink((*dir + "/profiles.dat").c_str());
      unlink((*dir + "/local.key").c_str());
      rmdir(dir->c_str());
      rmdir(top);
    });
    return d;
  }();
  return *dir;
}

void Put(const std::string& name, std::span<const uint8_t> bytes) {
  std::string path = Dir() + "/" + name;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) abort();
  if (!bytes.empty() && write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) abort();
  close(fd);
}

std::vector<uint8_t> Sealed(const std::array<uint8_t, 32>& key, std::span<const uint8_t> plain) {
  auto cipher = AesGcm::New(key);
  if (!cipher) abort();
  std::array<uint8_t, AesGcm::kNonceSize> nonce{};
  auto box = cipher->Seal(nonce, plain, kStoreAssociatedData);
  if (!box) abort();
  return *box;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> rest(data + 1, size - 1);
  std::array<uint8_t, 32> key;
  key.fill(0x33);
  static const std::string kEmptyStore =
      R"({"profiles":null,"selected":0,"seed":"0000000000000000000000000000000000000000000000000000000000000000"})";
  switch (data[0]) {
    case 0:
      Put("local.key", key);
      Put("profiles.dat", rest);
      break;
    case 1:
      // A short key is read again for 200 ms (a creator may be writing it): too slow to
      // fuzz, and the store tests cover it.
      if (rest.size() < key.size()) return 0;
      Put("local.key", rest);
      Put("profiles.dat",
          Sealed(key, {reinterpret_cast<const uint8_t*>(kEmptyStore.data()), kEmptyStore.size()}));
      break;
    default:
      Put("local.key", key);
      Put("profiles.dat", Sealed(key, rest));
      break;
  }
  auto s = store::Load();
  if (s && !s->Validate()) abort();  // Load gives only valid stores
  return 0;
}
