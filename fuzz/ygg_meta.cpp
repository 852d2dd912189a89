// SPDX-License-Identifier: GPL-3.0-or-later
// The version-metadata message that opens every overlay link, as the remote
// end sends it: the 6-byte header, then the body with its signature.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "lib/ygg/link/meta.h"
#include "lib/ygg/network/crypto.h"

using namespace quorval::ygg;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (network::InitCrypto(), true);
  (void)ready;
  std::span<const uint8_t> in(data, size);
  // The first byte picks the link password: none, or a short one.
  if (in.empty()) return 0;
  std::string_view password = in[0] & 1 ? "fuzz" : "";
  in = in.subspan(1);

  auto whole = DecodeMeta(in, password);
  if (in.size() >= kMetaHeaderSize) {
    auto body_size = MetaBodySize(in.first<kMetaHeaderSize>());
    if (body_size && kMetaHeaderSize + *body_size <= in.size()) {
      auto body = DecodeMetaBody(in.subspan(kMetaHeaderSize, *body_size), password);
      // The whole message and its header-and-body split must agree.
      if (kMetaHeaderSize + *body_size == in.size() && body.has_value() != whole.has_value()) abort();
    }
  }
  if (whole) (void)MetaCompatible(*whole);
  return 0;
}
