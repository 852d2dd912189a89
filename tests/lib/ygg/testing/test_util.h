// SPDX-License-Identifier: GPL-3.0-or-later
// Helpers for the routing core's tests: hex, keys from seeds, the Yggdrasil
// subnet transform, streams over socket pairs and in memory, fixture loading.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/ygg/types/keys.h"
#include "lib/ygg/types/stream.h"

namespace quorval::ygg::testing {

inline std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<uint8_t> Hex(std::string_view hex);
std::string ToHex(std::span<const uint8_t> bytes);
template <size_t N>
std::array<uint8_t, N> HexArray(std::string_view hex) {
  auto v = Hex(hex);
  std::array<uint8_t, N> out{};
  std::copy_n(v.begin(), std::min(N, v.size()), out.begin());
  return out;
}

PrivateKey KeyFromSeed(std::span<const uint8_t> seed);
PrivateKey RandomKey();
// Yggdrasil's Bloom transform: key → its /64 subnet → partial key (unknown bits set to 1).
PublicKey SubnetTransform(const PublicKey& key);

nlohmann::json LoadFixture(const std::string& name);

// One end of a socket pair as a link stream.
class SocketStream : public ByteStream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}
  ~SocketStream() override;
  Result<size_t> Read(std::span<uint8_t> buf) override;
  Status Write(std::span<const uint8_t> data) override;
  void Close() override;
  int fd() const { return fd_; }

 private:
  int fd_;
  std::atomic<bool> closed_{false};
};

std::pair<std::unique_ptr<SocketStream>, std::unique_ptr<SocketStream>> SocketPair();

// Serves fixed bytes in chunks of at most chunk bytes, then reports end of stream.
class ChunkStream : public ByteStream {
 public:
  ChunkStream(std::vector<uint8_t> data, size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  Result<size_t> Read(std::span<uint8_t> buf) override;
  Status Write(std::span<const uint8_t> data) override;
  void Close() override {}

 private:
  std::vector<uint8_t> data_;
  size_t chunk_;
  size_t pos_ = 0;
};

}  // namespace quorval::ygg::testing
