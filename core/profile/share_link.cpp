// SPDX-License-Identifier: GPL-3.0-or-later
// Share links: "ygg://v1/" + Base64url(nonce || AES-256-GCM(profile JSON) || tag)
// + "#" + Base64url(link key). The key in the fragment makes the link the whole credential.
#include <algorithm>

#include "core/profile/profile.h"
#include "lib/base/aesgcm.h"
#include "lib/base/base64.h"
#include "lib/base/random.h"
#include "lib/base/strings.h"
#include "lib/base/wipe.h"

namespace quorval::profile {
namespace {

constexpr std::string_view kPrefix = "ygg://v1/";
constexpr std::string_view kAssociatedData = "QuorvalProfile/v1";
constexpr size_t kMaxProfileJSON = 32768;
constexpr size_t kMaxLink = 65536;

}  // namespace

Result<std::string> Seal(const Profile& p) {
  if (auto st = p.Validate(); !st) return std::unexpected(st.error());
  std::string plain = ToJSON(p);
  if (plain.size() > kMaxProfileJSON) {
    Wipe(plain);
    return Fail("профиль слишком большой");
  }
  std::array<uint8_t, AesGcm::kKeySize> key;
  std::array<uint8_t, AesGcm::kNonceSize> nonce;
  Status drawn = RandomBytes(key);
  if (drawn) drawn = RandomBytes(nonce);
  if (!drawn) {
    Wipe(plain);
    return std::unexpected(drawn.error());
  }
  auto cipher = AesGcm::New(key);
  auto box = cipher ? cipher->Seal(nonce, {reinterpret_cast<const uint8_t*>(plain.data()), plain.size()},
                                   kAssociatedData)
                    : Result<std::vector<uint8_t>>(std::unexpected(cipher.error()));
  Wipe(plain);
  if (!box) {
    Wipe(key);
    return std::unexpected(box.error());
  }
  std::string link = std::string(kPrefix) + Base64UrlEncode(*box) + "#" + Base64UrlEncode(key);
  Wipe(key);
  return link;
}

Result<Profile> Open(std::string_view link) {
  link = TrimSpace(link);
  if (link.size() > kMaxLink || !link.starts_with(kPrefix)) return Fail("неверная ссылка ygg://v1/");
  link.remove_prefix(kPrefix.size());
  size_t hash = link.find('#');
  if (hash == std::string_view::npos || link.find('#', hash + 1) != std::string_view::npos)
    return Fail("в ссылке нет ключа расшифровки");
  auto key = Base64UrlDecode(link.substr(hash + 1));
  if (!key || key->size() != AesGcm::kKeySize) {
    if (key) Wipe(*key);
    return Fail("неверный ключ ссылки");
  }
  auto box = Base64UrlDecode(link.substr(0, hash));
  if (!box || box->size() < AesGcm::kOverhead) {
    Wipe(*key);
    return Fail("повреждённый профиль");
  }
  auto cipher = AesGcm::New(*key);
  Wipe(*key);
  if (!cipher) return std::unexpected(cipher.error());
  auto plain = cipher->Open(*box, kAssociatedData);
  if (!plain) return Fail("проверка подлинности профиля не пройдена");
  struct Wiper {
    std::vector<uint8_t>& v;
    ~Wiper() { Wipe(v); }
  } wiper{*plain};
  if (plain->size() > kMaxProfileJSON) return Fail("профиль слишком большой");

  std::string_view text(reinterpret_cast<const char*>(plain->data()), plain->size());
  size_t used = 0;
  auto value = json::ParseOne(text, &used);
  Profile p;
  bool bound = value && FromJSON(*value, p, /*reject_unknown=*/true);
  if (value) json::WipeValue(*value);
  if (!bound) return Fail("неверное содержимое профиля");
  text.remove_prefix(used);
  if (std::any_of(text.begin(), text.end(), [](char c) { return !json::IsSpace(c); }))
    return Fail("лишние данные профиля");
  if (auto st = p.Validate(); !st) return std::unexpected(st.error());
  return p;
}

}  // namespace quorval::profile
