// SPDX-License-Identifier: GPL-3.0-or-later
#include "lib/ygg/network/wire.h"

#include <algorithm>

namespace quorval::ygg::network {

size_t UvarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

size_t PutUvarint(uint8_t* out, uint64_t v) {
  size_t n = 0;
  while (v >= 0x80) {
    out[n++] = static_cast<uint8_t>(v) | 0x80;
    v >>= 7;
  }
  out[n++] = static_cast<uint8_t>(v);
  return n;
}

void AppendUvarint(std::vector<uint8_t>& out, uint64_t v) {
  uint8_t buf[kMaxUvarintLen];
  size_t n = PutUvarint(buf, v);
  out.insert(out.end(), buf, buf + n);
}

UvarintResult DecodeUvarint(std::span<const uint8_t> data, uint64_t& value, size_t& length) {
  uint64_t x = 0;
  unsigned shift = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    if (i == kMaxUvarintLen) return UvarintResult::kOverflow;
    uint8_t b = data[i];
    if (b < 0x80) {
      if (i == kMaxUvarintLen - 1 && b > 1) return UvarintResult::kOverflow;
      value = x | (uint64_t{b} << shift);
      length = i + 1;
      return UvarintResult::kOk;
    }
    x |= uint64_t{b & 0x7fu} << shift;
    shift += 7;
  }
  return data.size() >= kMaxUvarintLen ? UvarintResult::kOverflow : UvarintResult::kShort;
}

size_t PathSize(std::span<const uint64_t> path) {
  size_t n = 1;
  for (uint64_t p : path) n += UvarintSize(p);
  return n;
}

void AppendPath(std::vector<uint8_t>& out, std::span<const uint64_t> path) {
  for (uint64_t p : path) AppendUvarint(out, p);
  out.push_back(0);
}

uint8_t* PutPath(uint8_t* out, std::span<const uint64_t> path) {
  for (uint64_t p : path) out += PutUvarint(out, p);
  *out++ = 0;
  return out;
}

bool WireReader::Uvarint(uint64_t& out) {
  size_t len = 0;
  if (DecodeUvarint(rest(), out, len) != UvarintResult::kOk) return false;
  pos_ += len;
  return true;
}

bool WireReader::Bytes(std::span<uint8_t> out) {
  if (data_.size() - pos_ < out.size()) return false;
  std::copy_n(data_.begin() + pos_, out.size(), out.begin());
  pos_ += out.size();
  return true;
}

bool WireReader::ReadPath(Path& out) {
  size_t start = pos_;
  out.clear();
  for (;;) {
    uint64_t port = 0;
    if (!Uvarint(port)) {
      pos_ = start;
      return false;
    }
    if (port == 0) return true;
    out.push_back(port);
  }
}

bool WireReader::PathBytes(std::span<const uint8_t>& encoded, size_t& ports) {
  size_t start = pos_;
  ports = 0;
  for (;;) {
    uint64_t port = 0;
    if (!Uvarint(port)) {
      pos_ = start;
      return false;
    }
    if (port == 0) break;
    ++ports;
  }
  encoded = data_.subspan(start, pos_ - start);
  return true;
}

bool DecodePathBytes(std::span<const uint8_t> encoded, Path& out) {
  WireReader r(encoded);
  return r.ReadPath(out) && r.done();
}

}  // namespace quorval::ygg::network
