// SPDX-License-Identifier: GPL-3.0-or-later
// Peer and listener URIs from the profile and the user
// ("tcp://host:port?key=…&priority=…&password=…&maxbackoff=…"), the general
// URI parser under them, and the Go duration syntax of maxbackoff.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/base/uri.h"
#include "lib/ygg/link/uri.h"
#include "lib/ygg/network/crypto.h"

using namespace quorval;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)ParseUri(text);
  (void)ygg::ParseGoDuration(text);
  (void)ygg::IsIpLiteral(text);
  auto uri = ygg::ParseLinkUri(text);
  if (!uri) return 0;
  (void)uri->Display();
  auto options = ygg::ParseLinkOptions(*uri);
  if (options && options->password.size() > 64) abort();
  return 0;
}
