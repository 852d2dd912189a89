// SPDX-License-Identifier: GPL-3.0-or-later
#include "lib/ygg/network/traffic_frame.h"

#include <cstring>

namespace quorval::ygg::network {
namespace {

// Writes uvarint(length) ‖ 09 ‖ path ‖ from ‖ source ‖ dest ‖ uvarint(watermark) at out.
uint8_t* PutHeader(uint8_t* out, size_t frame_len, std::span<const uint8_t> path_enc,
                   std::span<const uint8_t> from_enc, const PublicKey& source, const PublicKey& dest,
                   uint64_t watermark) {
  out += PutUvarint(out, frame_len);
  *out++ = static_cast<uint8_t>(FrameType::kTraffic);
  std::memcpy(out, path_enc.data(), path_enc.size());
  out += path_enc.size();
  std::memcpy(out, from_enc.data(), from_enc.size());
  out += from_enc.size();
  std::memcpy(out, source.data(), 32);
  std::memcpy(out + 32, dest.data(), 32);
  out += 64;
  out += PutUvarint(out, watermark);
  return out;
}

Packet Assemble(Packet payload, std::span<const uint8_t> path_enc, std::span<const uint8_t> from_enc,
                const PublicKey& source, const PublicKey& dest, uint64_t watermark) {
  const size_t body = path_enc.size() + from_enc.size() + 64 + UvarintSize(watermark) + payload.size();
  // The length prefix counts the type byte but not itself. With 3-byte path and from, a 1-byte
  // watermark and a 100-byte payload, body is 171, the prefix encodes 172 in two bytes, and header
  // is 2 + 1 + 71 = 74.
  const size_t header = UvarintSize(body + 1) + 1 + (body - payload.size());
  if (payload.headroom() < header) payload = Packet::Copy(payload.span(), header);
  uint8_t* front = payload.Prepend(header);
  PutHeader(front, body + 1, path_enc, from_enc, source, dest, watermark);
  return payload;
}

}  // namespace

Packet LocalTrafficFrame(Packet payload, std::span<const uint64_t> path, std::span<const uint64_t> from,
                         const PublicKey& source, const PublicKey& dest, uint64_t watermark) {
  thread_local std::vector<uint8_t> path_enc, from_enc;
  // The buffers keep their capacity between calls on a thread, and AppendPath adds to the end, so
  // old contents must go first.
  path_enc.clear();
  from_enc.clear();
  AppendPath(path_enc, path);
  AppendPath(from_enc, from);
  return Assemble(std::move(payload), path_enc, from_enc, source, dest, watermark);
}

Packet ForwardTrafficFrame(const TrafficView& tr, uint64_t watermark) {
  // Sized afresh because a smaller watermark can take fewer bytes, which may also shorten the
  // length prefix.
  const size_t body = tr.path.size() + tr.from.size() + 64 + UvarintSize(watermark) + tr.payload.size();
  const size_t header = UvarintSize(body + 1) + 1 + (body - tr.payload.size());
  Packet p = Packet::Make(0, header + tr.payload.size());
  uint8_t* out = PutHeader(p.data(), body + 1, tr.path, tr.from, tr.source, tr.dest, watermark);
  if (!tr.payload.empty()) std::memcpy(out, tr.payload.data(), tr.payload.size());
  return p;
}

}  // namespace quorval::ygg::network
