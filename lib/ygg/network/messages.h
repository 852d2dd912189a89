// SPDX-License-Identifier: GPL-3.0-or-later
// Bodies of the ironwood protocol frames (everything after the type byte),
// with exact-consumption decoders, encoders and the signed byte strings.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "lib/ygg/network/wire.h"
#include "lib/ygg/types/keys.h"

namespace quorval::ygg::network {

struct SigReq {
  uint64_t seq = 0;
  uint64_t nonce = 0;
  bool operator==(const SigReq&) const = default;
};

struct SigRes {
  SigReq req;
  uint64_t port = 0;  // the port the responder assigned to the requester
  Signature psig{};
};

// One node's signed tree position (an Announce body, or a stored info with its key).
struct Announce {
  PublicKey key{};
  PublicKey parent{};
  SigRes res;  // seq, nonce, port and the parent's signature
  Signature sig{};
};

struct PathLookup {
  PublicKey source{};
  PublicKey dest{};
  Path from;
};

struct NotifyInfo {
  uint64_t seq = 0;
  Path path;
  Signature sig{};
};

struct PathNotify {
  Path path;
  uint64_t watermark = kNoWatermark;
  PublicKey source{};
  PublicKey dest{};
  NotifyInfo info;
};

struct PathBroken {
  Path path;
  uint64_t watermark = kNoWatermark;
  PublicKey source{};
  PublicKey dest{};
};

// A Traffic body decoded in place; spans point into the received frame.
struct TrafficView {
  std::span<const uint8_t> path;  // encoded, terminator included
  size_t path_ports = 0;
  std::span<const uint8_t> from;  // encoded, terminator included
  PublicKey source{};
  PublicKey dest{};
  uint64_t watermark = 0;
  std::span<const uint8_t> payload;
};

// Decoders: true only when the body is well formed and fully consumed
// (Traffic: the payload is the rest).
bool DecodeSigReq(std::span<const uint8_t> body, SigReq& out);
bool DecodeSigRes(std::span<const uint8_t> body, SigRes& out);
bool DecodeAnnounce(std::span<const uint8_t> body, Announce& out);
bool DecodePathLookup(std::span<const uint8_t> body, PathLookup& out);
bool DecodePathNotify(std::span<const uint8_t> body, PathNotify& out);
bool DecodePathBroken(std::span<const uint8_t> body, PathBroken& out);
bool DecodeTraffic(std::span<const uint8_t> body, TrafficView& out);

// Encoders append the body only.
void EncodeSigReq(std::vector<uint8_t>& out, const SigReq& v);
void EncodeSigRes(std::vector<uint8_t>& out, const SigRes& v);
void EncodeAnnounce(std::vector<uint8_t>& out, const Announce& v);
void EncodePathLookup(std::vector<uint8_t>& out, const PathLookup& v);
void EncodePathNotify(std::vector<uint8_t>& out, const PathNotify& v);
void EncodePathBroken(std::vector<uint8_t>& out, const PathBroken& v);

// node ‖ parent ‖ uvarint(seq) ‖ uvarint(nonce) ‖ uvarint(port): what both tree signatures cover.
std::vector<uint8_t> TreeSigBytes(const PublicKey& node, const PublicKey& parent, const SigReq& req,
                                  uint64_t port);
// uvarint(seq) ‖ path: what a PathNotify's info signature covers.
std::vector<uint8_t> NotifySigBytes(uint64_t seq, std::span<const uint64_t> path);

// The responder's signature on a SigRes sent to requester.
bool CheckSigRes(const SigRes& res, const PublicKey& requester, const PublicKey& responder);
bool CheckAnnounce(const Announce& ann);
bool CheckNotify(const PathNotify& notify);

// A complete frame: uvarint(1 + body size) ‖ type ‖ body.
std::vector<uint8_t> MakeFrame(FrameType type, std::span<const uint8_t> body);

}  // namespace quorval::ygg::network
