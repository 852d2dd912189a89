// SPDX-License-Identifier: GPL-3.0-or-later
// Wire primitives of the ironwood network layer: frame types, uvarints
// (Go encoding/binary semantics), peer-port paths and a bounds-checked reader.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "lib/ygg/types/keys.h"

namespace quorval::ygg::network {

enum class FrameType : uint8_t {
  kDummy = 0,
  kKeepAlive = 1,
  kSigReq = 2,
  kSigRes = 3,
  kAnnounce = 4,
  kBloom = 5,
  kPathLookup = 6,
  kPathNotify = 7,
  kPathBroken = 8,
  kTraffic = 9,
};
constexpr uint8_t kLastFrameType = 9;

using Signature = std::array<uint8_t, 64>;
// Tree coordinates: peer ports from the root down, never containing 0.
using Path = std::vector<uint64_t>;

constexpr size_t kMaxUvarintLen = 10;
constexpr uint64_t kNoWatermark = ~uint64_t{0};

size_t UvarintSize(uint64_t v);
// Writes the minimal encoding at out (room for kMaxUvarintLen bytes); returns the byte count.
size_t PutUvarint(uint8_t* out, uint64_t v);
void AppendUvarint(std::vector<uint8_t>& out, uint64_t v);

enum class UvarintResult { kOk, kShort, kOverflow };
// Decodes a uvarint at the front of data. kShort: data ended inside the value.
// kOverflow: more than 10 bytes, or a 10th byte above 1.
UvarintResult DecodeUvarint(std::span<const uint8_t> data, uint64_t& value, size_t& length);

size_t PathSize(std::span<const uint64_t> path);
void AppendPath(std::vector<uint8_t>& out, std::span<const uint64_t> path);
uint8_t* PutPath(uint8_t* out, std::span<const uint64_t> path);

inline void AppendKey(std::vector<uint8_t>& out, const PublicKey& key) {
  out.insert(out.end(), key.begin(), key.end());
}

// Consumes fields from the front of a body; every method fails (false) without
// consuming when the field does not fit.
class WireReader {
 public:
  explicit WireReader(std::span<const uint8_t> data) : data_(data) {}

  bool Uvarint(uint64_t& out);
  bool Bytes(std::span<uint8_t> out);
  bool Key(PublicKey& out) { return Bytes(out); }
  bool Sig(Signature& out) { return Bytes(out); }
  bool ReadPath(Path& out);
  // Skips a path, returning its encoded bytes (terminator included) and port count.
  bool PathBytes(std::span<const uint8_t>& encoded, size_t& ports);

  bool done() const { return pos_ == data_.size(); }
  size_t offset() const { return pos_; }
  std::span<const uint8_t> rest() const { return data_.subspan(pos_); }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// Decodes an encoded path (as returned by PathBytes) into ports; false if malformed.
bool DecodePathBytes(std::span<const uint8_t> encoded, Path& out);

}  // namespace quorval::ygg::network
