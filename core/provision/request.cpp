// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/provision/request.h"

#include <string_view>

#include "core/profile/profile.h"
#include "lib/base/wipe.h"

namespace quorval::provision {
namespace {

constexpr size_t kMaxName = 160;
constexpr size_t kMaxHost = 253;
constexpr size_t kMaxUser = 64;
constexpr size_t kMaxPrivateKey = 1048576;
constexpr size_t kMaxPassword = 4096;

bool HasAny(std::string_view s, std::string_view chars) {
  return s.find_first_of(chars) != std::string_view::npos;
}

constexpr std::string_view kLineBreaks("\0\r\n", 3);
// A user part ("user@host"), a path or white space means the text is not a bare address.
constexpr std::string_view kNotInHost("\0\r\n\t /@", 7);

}  // namespace

Request::~Request() {
  Wipe(password);
  Wipe(private_key);
  Wipe(key_password);
  Wipe(sudo_password);
}

Status Request::Validate() const {
  if (name.size() > kMaxName || HasAny(name, kLineBreaks)) return Fail("неверное имя профиля");
  if (host.empty() || host.size() > kMaxHost || HasAny(host, kNotInHost)) return Fail("неверный SSH адрес");
  if (port < 1 || port > 65535 || user.empty() || user.size() > kMaxUser || HasAny(user, kLineBreaks))
    return Fail("неверный SSH порт или пользователь");
  if (private_key.size() > kMaxPrivateKey || password.size() > kMaxPassword ||
      key_password.size() > kMaxPassword || HasAny(sudo_password, "\r\n"))
    return Fail("неверные учётные данные");
  return profile::ValidatePeers(peers);
}

}  // namespace quorval::provision
