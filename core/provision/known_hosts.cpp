// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/provision/known_hosts.h"

#include <fcntl.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <vector>

#include "lib/base/base64.h"

namespace quorval::provision {
namespace {

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  std::string f;
  while (in >> f) out.push_back(f);
  return out;
}

// OpenSSH's pattern language for host names: "*" and "?".
bool Glob(std::string_view pattern, std::string_view name) {
  if (pattern.empty()) return name.empty();
  if (pattern[0] == '*') {
    for (size_t i = 0; i <= name.size(); ++i)
      if (Glob(pattern.substr(1), name.substr(i))) return true;
    return false;
  }
  if (name.empty()) return false;
  char p = static_cast<char>(std::tolower(static_cast<unsigned char>(pattern[0])));
  char n = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  if (pattern[0] != '?' && p != n) return false;
  return Glob(pattern.substr(1), name.substr(1));
}

// "|1|salt|hash": HMAC-SHA1 of the name keyed with the salt.
bool HashedMatch(std::string_view entry, std::string_view name) {
  entry.remove_prefix(3);
  size_t bar = entry.find('|');
  if (bar == std::string_view::npos) return false;
  auto salt = Base64Decode(entry.substr(0, bar));
  auto hash = Base64Decode(entry.substr(bar + 1));
  if (!salt || !hash) return false;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (!HMAC(EVP_sha1(), salt->data(), static_cast<int>(salt->size()),
            reinterpret_cast<const unsigned char*>(name.data()), name.size(), out, &len))
    return false;
  return len == hash->size() && std::equal(hash->begin(), hash->end(), out);
}

// Whether the host field of a line names the server under any of its names.
bool HostMatches(const std::string& field, const std::vector<std::string>& names) {
  if (field.starts_with("|1|")) {
    for (const auto& n : names)
      if (HashedMatch(field, n)) return true;
    return false;
  }
  bool matched = false;
  std::istringstream in(field);
  std::string pattern;
  while (std::getline(in, pattern, ',')) {
    bool negated = pattern.starts_with("!");
    if (negated) pattern.erase(0, 1);
    for (const auto& n : names) {
      if (!Glob(pattern, n)) continue;
      if (negated) return false;
      matched = true;
    }
  }
  return matched;
}

enum class Found { kNothing, kMatch, kChanged };

Found Scan(const std::string& path, const std::vector<std::string>& names, const HostKey& key) {
  if (path.empty()) return Found::kNothing;
  std::ifstream in(path);
  if (!in) return Found::kNothing;
  Found found = Found::kNothing;
  std::string line;
  while (std::getline(in, line)) {
    auto f = Fields(line);
    if (f.empty() || f[0].starts_with("#")) continue;
    std::string marker;
    if (f[0].starts_with("@")) {
      marker = f[0];
      f.erase(f.begin());
    }
    if (f.size() < 3 || marker == "@cert-authority") continue;
    if (marker == "@revoked") {
      if (f[2] == key.blob) return Found::kChanged;
      continue;
    }
    if (!marker.empty() || !HostMatches(f[0], names) || f[1] != key.type) continue;
    if (f[2] == key.blob) {
      found = Found::kMatch;
    } else if (found == Found::kNothing) {
      found = Found::kChanged;
    }
  }
  return found;
}

std::vector<std::string> Names(std::string_view host, int64_t port) {
  std::vector<std::string> names{KnownHostName(host, port)};
  if (port == 22) names.emplace_back(host);
  return names;
}

}  // namespace

std::string_view KeyStateName(KeyState s) {
  switch (s) {
    case KeyState::kNew:
      return "new";
    case KeyState::kRemembered:
      return "remembered";
    case KeyState::kKnownHosts:
      return "known_hosts";
    case KeyState::kChanged:
      return "changed";
  }
  return "new";
}

std::string KnownHostName(std::string_view host, int64_t port) {
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

std::string BlobKeyType(std::string_view blob) {
  if (blob.size() < 4) return "";
  uint32_t n = (uint32_t(uint8_t(blob[0])) << 24) | (uint32_t(uint8_t(blob[1])) << 16) |
               (uint32_t(uint8_t(blob[2])) << 8) | uint32_t(uint8_t(blob[3]));
  if (n == 0 || n > 64 || blob.size() < 4 + size_t{n}) return "";
  return std::string(blob.substr(4, n));
}

KeyState KnownHosts::Check(std::string_view host, int64_t port, const HostKey& key,
                           std::string* changed_in) const {
  auto names = Names(host, port);
  Found own = Scan(own_, names, key);
  Found user = Scan(user_, names, key);
  // A matching entry anywhere wins, as with OpenSSH; a changed one is refused.
  if (own == Found::kMatch) return KeyState::kRemembered;
  if (user == Found::kMatch) return KeyState::kKnownHosts;
  if (own == Found::kChanged || user == Found::kChanged) {
    if (changed_in) *changed_in = own == Found::kChanged ? own_ : user_;
    return KeyState::kChanged;
  }
  return KeyState::kNew;
}

Status KnownHosts::Remember(std::string_view host, int64_t port, const HostKey& key) const {
  if (own_.empty()) return Ok();
  if (Scan(own_, Names(host, port), key) == Found::kMatch) return Ok();
  std::string text;
  {
    std::ifstream in(own_, std::ios::binary);
    if (in) text.assign(std::istreambuf_iterator<char>(in), {});
  }
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += KnownHostName(host, port) + " " + key.type + " " + key.blob + "\n";

  std::string tmp = own_ + ".tmp-XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) return Fail(Error::FromErrno(errno, "known_hosts"));
  bool ok = fchmod(fd, 0600) == 0;
  for (size_t done = 0; ok && done < text.size();) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ok = ok && fsync(fd) == 0;
  int saved = errno;
  ok = close(fd) == 0 && ok;
  if (ok && rename(tmp.c_str(), own_.c_str()) == 0) return Ok();
  saved = errno ? errno : saved;
  unlink(tmp.c_str());
  return Fail(Error::FromErrno(saved, "known_hosts"));
}

std::string ChangedKeyMessage(std::string_view host, int64_t port, std::string_view file) {
  return "SSH ключ сервера " + KnownHostName(host, port) +
         " изменился: подключение отклонено, пароль и ключ не отправлены. Если сервер переустановлен и "
         "новый ключ верен, удалите его старую запись из " +
         std::string(file) + ".";
}

}  // namespace quorval::provision
