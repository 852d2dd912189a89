// SPDX-License-Identifier: GPL-3.0-or-later
// Share links ("ygg://v1/<sealed profile>#<key>") pasted by the user. The
// first byte picks the shape: 0 feeds the rest as link text; otherwise the
// rest is the profile text, sealed here under a fixed key the way a link is,
// so the JSON and the checks behind the cipher are reached too.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/profile/profile.h"
#include "lib/base/aesgcm.h"
#include "lib/base/base64.h"

using namespace quorval;

namespace {

// The associated data share links are sealed with (a fixed part of the link format).
constexpr std::string_view kLinkAssociatedData = "QuorvalProfile/v1";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool raw = data[0] == 0;
  std::span<const uint8_t> rest(data + 1, size - 1);
  if (raw) {
    auto p = profile::Open({reinterpret_cast<const char*>(rest.data()), rest.size()});
    if (p && !p->Validate()) abort();  // Open gives only valid profiles
    return 0;
  }
  std::array<uint8_t, AesGcm::kKeySize> key;
  key.fill(0x5a);
  std::array<uint8_t, AesGcm::kNonceSize> nonce{};
  auto cipher = AesGcm::New(key);
  if (!cipher) abort();
  auto box = cipher->Seal(nonce, rest, kLinkAssociatedData);
  if (!box) abort();
  std::string link = "ygg://v1/" + Base64UrlEncode(*box) + "#" + Base64UrlEncode(key);
  auto p = profile::Open(link);
  if (!p) return 0;
  if (!p->Validate()) abort();
  // An opened profile seals and opens again to the same record.
  auto resealed = profile::Seal(*p);
  if (!resealed) abort();
  auto back = profile::Open(*resealed);
  if (!back || !(*back == *p)) abort();
  return 0;
}
