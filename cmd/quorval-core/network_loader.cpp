// SPDX-License-Identifier: GPL-3.0-or-later
// The network part loaded from the private module on first use. The module is
// found beside the running program (never through the environment or a search
// path, since the privileged mode loads it too) and kept for the process's life.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "cmd/quorval-core/network.h"
#include "cmd/quorval-core/network_module.h"

namespace quorval::core {
namespace {

Result<std::string> ModulePath() {
  std::string exe(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", exe.data(), exe.size());
  if (n < 0) return Fail(Error::FromErrno(errno, "readlink /proc/self/exe"));
  exe.resize(static_cast<size_t>(n));
  size_t slash = exe.rfind('/');
  if (slash == std::string::npos) return Fail("readlink /proc/self/exe: not an absolute path");
  // As installed: <prefix>/libexec/quorval-core and <prefix>/lib/<multiarch>/quorval/.
  return exe.substr(0, slash + 1) + QUORVAL_NETWORK_MODULE;
}

Result<const NetworkOps*> Load() {
  auto path = ModulePath();
  if (!path) return std::unexpected(path.error());
  void* handle = dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return Fail("load " + *path + ": " + dlerror());
  using Entry = const NetworkOps* (*)();
  auto entry = reinterpret_cast<Entry>(dlsym(handle, kNetworkModuleEntry));
  const NetworkOps* ops = entry ? entry() : nullptr;
  if (!ops || std::strcmp(ops->build, QUORVAL_NETWORK_BUILD) != 0) {
    dlclose(handle);
    return Fail("load " + *path + ": made by another build of quorval-core");
  }
  return ops;
}

}  // namespace

Result<const NetworkOps*> Network() {
  static std::mutex mu;
  static const NetworkOps* loaded = nullptr;
  std::lock_guard lock(mu);
  if (loaded) return loaded;
  auto ops = Load();
  if (ops) loaded = *ops;
  return ops;
}

}  // namespace quorval::core
