// SPDX-License-Identifier: GPL-3.0-or-later
// The routing frames a peer sends on an overlay link: the length-prefixed
// frame stream, then each frame body by its type (SigReq, SigRes, Announce,
// Bloom, PathLookup, PathNotify, PathBroken, Traffic) and the signature
// checks. A body that decodes must encode to a body that decodes to the same
// encoding again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "fuzz/memory_stream.h"
#include "lib/ygg/network/bloom.h"
#include "lib/ygg/network/crypto.h"
#include "lib/ygg/network/frame_reader.h"
#include "lib/ygg/network/messages.h"
#include "lib/ygg/network/wire.h"

using namespace quorval;
using namespace quorval::ygg;
using namespace quorval::ygg::network;

namespace {

template <typename T, typename Decode, typename Encode>
void RoundTrip(std::span<const uint8_t> body, Decode decode, Encode encode) {
  T first;
  if (!decode(body, first)) return;
  std::vector<uint8_t> once;
  encode(once, first);
  T second;
  if (!decode(once, second)) abort();
  std::vector<uint8_t> twice;
  encode(twice, second);
  if (once != twice) abort();
}

void Body(uint8_t type, std::span<const uint8_t> body) {
  switch (static_cast<FrameType>(type)) {
    case FrameType::kSigReq:
      RoundTrip<SigReq>(body, DecodeSigReq, EncodeSigReq);
      break;
    case FrameType::kSigRes: {
      RoundTrip<SigRes>(body, DecodeSigRes, EncodeSigRes);
      SigRes res;
      if (DecodeSigRes(body, res)) (void)CheckSigRes(res, PublicKey{}, PublicKey{});
      break;
    }
    case FrameType::kAnnounce: {
      RoundTrip<Announce>(body, DecodeAnnounce, EncodeAnnounce);
      Announce ann;
      if (DecodeAnnounce(body, ann)) (void)CheckAnnounce(ann);
      break;
    }
    case FrameType::kBloom: {
      Bloom bloom;
      if (!Bloom::Decode(body, bloom)) break;
      std::vector<uint8_t> once;
      bloom.Encode(once);
      if (once.size() != bloom.EncodedSize()) abort();
      Bloom again;
      if (!Bloom::Decode(once, again) || !(again == bloom)) abort();
      break;
    }
    case FrameType::kPathLookup:
      RoundTrip<PathLookup>(body, DecodePathLookup, EncodePathLookup);
      break;
    case FrameType::kPathNotify: {
      RoundTrip<PathNotify>(body, DecodePathNotify, EncodePathNotify);
      PathNotify notify;
      if (DecodePathNotify(body, notify)) (void)CheckNotify(notify);
      break;
    }
    case FrameType::kPathBroken:
      RoundTrip<PathBroken>(body, DecodePathBroken, EncodePathBroken);
      break;
    case FrameType::kTraffic: {
      TrafficView tr;
      if (!DecodeTraffic(body, tr)) break;
      Path path, from;
      if (!DecodePathBytes(tr.path, path) || !DecodePathBytes(tr.from, from)) abort();
      if (path.size() != tr.path_ports) abort();
      break;
    }
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (InitCrypto(), true);
  (void)ready;
  // The recorded streams start with the 123-byte meta message, which is not a frame.
  std::span<const uint8_t> in(data, size);
  if (in.size() >= 4 && in[0] == 'm' && in[1] == 'e' && in[2] == 't' && in[3] == 'a') {
    in = in.subspan(std::min<size_t>(in.size(), 123));
  }
  fuzz::MemoryStream stream(in);
  FrameReader reader(65535);
  for (;;) {
    auto frame = reader.Next(stream);
    if (!frame) break;
    if (frame->empty()) abort();  // the reader refuses N = 0
    if (reader.consumed() > in.size()) abort();
    Body((*frame)[0], frame->subspan(1));
  }
  return 0;
}
