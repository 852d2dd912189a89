// SPDX-License-Identifier: GPL-3.0-or-later
// A validly signed chain of tree announcements, for hostile-peer tests and the
// attack bench: each key is the parent of the one before, the last is the root.
#pragma once

#include <cstdint>
#include <vector>

#include "lib/ygg/network/crypto.h"
#include "lib/ygg/network/messages.h"

namespace quorval::ygg::testing {

// The announce frames of keys[0] … keys[n-1], one after another.
inline std::vector<uint8_t> SignedChain(const std::vector<PrivateKey>& keys) {
  using namespace quorval::ygg::network;  // NOLINT(google-build-using-namespace)
  std::vector<uint8_t> out;
  for (size_t i = 0; i < keys.size(); ++i) {
    Announce ann;
    ann.key = PublicOf(keys[i]);
    const bool root = i + 1 == keys.size();
    ann.parent = root ? ann.key : PublicOf(keys[i + 1]);
    ann.res.req = SigReq{1, i};
    ann.res.port = root ? 0 : 1;
    const auto bytes = TreeSigBytes(ann.key, ann.parent, ann.res.req, ann.res.port);
    ann.sig = Sign(keys[i], bytes);
    ann.res.psig = root ? ann.sig : Sign(keys[i + 1], bytes);
    std::vector<uint8_t> body;
    EncodeAnnounce(body, ann);
    auto frame = MakeFrame(FrameType::kAnnounce, body);
    out.insert(out.end(), frame.begin(), frame.end());
  }
  return out;
}

}  // namespace quorval::ygg::testing
