// SPDX-License-Identifier: GPL-3.0-or-later
#include "lib/ygg/network/messages.h"

#include "lib/ygg/network/crypto.h"

namespace quorval::ygg::network {
namespace {

bool ChopSigReq(WireReader& r, SigReq& out) { return r.Uvarint(out.seq) && r.Uvarint(out.nonce); }

bool ChopSigRes(WireReader& r, SigRes& out) {
  return ChopSigReq(r, out.req) && r.Uvarint(out.port) && r.Sig(out.psig);
}

bool ChopNotifyInfo(WireReader& r, NotifyInfo& out) {
  return r.Uvarint(out.seq) && r.ReadPath(out.path) && r.Sig(out.sig);
}

}  // namespace

bool DecodeSigReq(std::span<const uint8_t> body, SigReq& out) {
  WireReader r(body);
  return ChopSigReq(r, out) && r.done();
}

bool DecodeSigRes(std::span<const uint8_t> body, SigRes& out) {
  WireReader r(body);
  return ChopSigRes(r, out) && r.done();
}

bool DecodeAnnounce(std::span<const uint8_t> body, Announce& out) {
  WireReader r(body);
  // The chain stops at the first bad field, so after a failure out may be partly filled.
  return r.Key(out.key) && r.Key(out.parent) && ChopSigRes(r, out.res) && r.Sig(out.sig) && r.done();
}

bool DecodePathLookup(std::span<const uint8_t> body, PathLookup& out) {
  WireReader r(body);
  return r.Key(out.source) && r.Key(out.dest) && r.ReadPath(out.from) && r.done();
}

bool DecodePathNotify(std::span<const uint8_t> body, PathNotify& out) {
  WireReader r(body);
  return r.ReadPath(out.path) && r.Uvarint(out.watermark) && r.Key(out.source) && r.Key(out.dest) &&
         ChopNotifyInfo(r, out.info) && r.done();
}

bool DecodePathBroken(std::span<const uint8_t> body, PathBroken& out) {
  WireReader r(body);
  return r.ReadPath(out.path) && r.Uvarint(out.watermark) && r.Key(out.source) && r.Key(out.dest) && r.done();
}

bool DecodeTraffic(std::span<const uint8_t> body, TrafficView& out) {
  WireReader r(body);
  size_t from_ports = 0;
  // PathBytes reports a port count for from too, but it is not kept. There is no done() test,
  // because whatever follows the watermark is payload, possibly empty.
  if (!r.PathBytes(out.path, out.path_ports) || !r.PathBytes(out.from, from_ports) || !r.Key(out.source) ||
      !r.Key(out.dest) || !r.Uvarint(out.watermark)) {
    return false;
  }
  out.payload = r.rest();
  return true;
}

void EncodeSigReq(std::vector<uint8_t>& out, const SigReq& v) {
  AppendUvarint(out, v.seq);
  AppendUvarint(out, v.nonce);
}

void EncodeSigRes(std::vector<uint8_t>& out, const SigRes& v) {
  EncodeSigReq(out, v.req);
  AppendUvarint(out, v.port);
  out.insert(out.end(), v.psig.begin(), v.psig.end());
}

void EncodeAnnounce(std::vector<uint8_t>& out, const Announce& v) {
  AppendKey(out, v.key);
  AppendKey(out, v.parent);
  EncodeSigRes(out, v.res);
  out.insert(out.end(), v.sig.begin(), v.sig.end());
}

void EncodePathLookup(std::vector<uint8_t>& out, const PathLookup& v) {
  AppendKey(out, v.source);
  AppendKey(out, v.dest);
  AppendPath(out, v.from);
}

void EncodePathNotify(std::vector<uint8_t>& out, const PathNotify& v) {
  AppendPath(out, v.path);
  AppendUvarint(out, v.watermark);
  AppendKey(out, v.source);
  AppendKey(out, v.dest);
  AppendUvarint(out, v.info.seq);
  AppendPath(out, v.info.path);
  out.insert(out.end(), v.info.sig.begin(), v.info.sig.end());
}

void EncodePathBroken(std::vector<uint8_t>& out, const PathBroken& v) {
  AppendPath(out, v.path);
  AppendUvarint(out, v.watermark);
  AppendKey(out, v.source);
  AppendKey(out, v.dest);
}

std::vector<uint8_t> TreeSigBytes(const PublicKey& node, const PublicKey& parent, const SigReq& req,
                                  uint64_t port) {
  std::vector<uint8_t> out;
  // Room for two 32-byte keys and three uvarints at their longest.
  out.reserve(64 + 3 * kMaxUvarintLen);
  AppendKey(out, node);
  AppendKey(out, parent);
  EncodeSigReq(out, req);
  AppendUvarint(out, port);
  return out;
}

std::vector<uint8_t> NotifySigBytes(uint64_t seq, std::span<const uint64_t> path) {
  std::vector<uint8_t> out;
  AppendUvarint(out, seq);
  AppendPath(out, path);
  return out;
}

// The requester takes the node place and the responder the parent place, as in CheckAnnounce, so a
// psig accepted here also holds in the requester's announcement with the same req and port.
bool CheckSigRes(const SigRes& res, const PublicKey& requester, const PublicKey& responder) {
  return Verify(responder, TreeSigBytes(requester, responder, res.req, res.port), res.psig);
}

bool CheckAnnounce(const Announce& ann) {
  // Port 0 is accepted only from a node naming itself as parent: key A with parent B and port 0
  // fails before any signature is checked.
  if (ann.res.port == 0 && ann.key != ann.parent) return false;
  auto bytes = TreeSigBytes(ann.key, ann.parent, ann.res.req, ann.res.port);
  // Node and parent sign identical bytes, so a changed seq, nonce or port breaks both signatures.
  return Verify(ann.key, bytes, ann.sig) && Verify(ann.parent, bytes, ann.res.psig);
}

bool CheckNotify(const PathNotify& notify) {
  // The outer path and watermark are not signed, so they can change without invalidating the
  // signature.
  return Verify(notify.source, NotifySigBytes(notify.info.seq, notify.info.path), notify.info.sig);
}

std::vector<uint8_t> MakeFrame(FrameType type, std::span<const uint8_t> body) {
  std::vector<uint8_t> out;
  out.reserve(body.size() + 1 + kMaxUvarintLen);
  // The length counts the type byte: a 200-byte body gives 201, and an empty one gives 1, never
  // the 0 that FrameReader rejects.
  AppendUvarint(out, body.size() + 1);
  out.push_back(static_cast<uint8_t>(type));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace quorval::ygg::network
