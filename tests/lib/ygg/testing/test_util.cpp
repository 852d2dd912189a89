// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/lib/ygg/testing/test_util.h"

#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>

#include "lib/base/sodium.h"

namespace quorval::ygg::testing {

std::vector<uint8_t> Hex(std::string_view hex) {
  std::vector<uint8_t> out;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  int hi = -1;
  for (char c : hex) {
    int v = nib(c);
    if (v < 0) continue;  // spaces and separators
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

std::string ToHex(std::span<const uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) {
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

PrivateKey KeyFromSeed(std::span<const uint8_t> seed) {
  if (!SodiumReady()) throw std::runtime_error("libsodium cannot start");
  PrivateKey sk;
  PublicKey pk;
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  return sk;
}

PrivateKey RandomKey() {
  uint8_t seed[32];
  if (!SodiumReady()) throw std::runtime_error("libsodium cannot start");
  randombytes_buf(seed, sizeof seed);
  return KeyFromSeed(seed);
}

namespace {

bool Bit(std::span<const uint8_t> bytes, size_t i) { return bytes[i / 8] & (0x80 >> (i % 8)); }

}  // namespace

PublicKey SubnetTransform(const PublicKey& key) {
  // Address: 02, count of leading 1-bits of NOT key, then the bits after them
  // and the first 0-bit (of NOT key); the subnet keeps its first 8 bytes.
  std::array<uint8_t, 32> inv;
  for (size_t i = 0; i < 32; ++i) inv[i] = ~key[i];
  size_t ones = 0;
  while (ones < 256 && Bit(inv, ones)) ++ones;
  std::array<uint8_t, 16> addr{};
  addr[0] = 0x03;
  addr[1] = static_cast<uint8_t>(ones);
  size_t out_bit = 16;
  for (size_t i = ones + 1; i < 256 && out_bit < 64; ++i, ++out_bit) {
    if (Bit(inv, i)) addr[out_bit / 8] |= 0x80 >> (out_bit % 8);
  }
  // Partial key: ones 1-bits, a 0, then the address bits from bit 16 on; then NOT.
  PublicKey k{};
  for (size_t i = 0; i < ones; ++i) k[i / 8] |= 0x80 >> (i % 8);
  for (size_t a = 16, i = ones + 1; a < 128 && i < 256; ++a, ++i) {
    if (Bit(addr, a)) k[i / 8] |= 0x80 >> (i % 8);
  }
  for (auto& b : k) b = ~b;
  return k;
}

nlohmann::json LoadFixture(const std::string& name) {
  std::ifstream in(std::string(QUORVAL_TESTDATA_DIR) + "/ygg-0.5/" + name);
  if (!in)
    throw std::runtime_error("missing fixture " + std::string(QUORVAL_TESTDATA_DIR) + "/ygg-0.5/" + name);
  return nlohmann::json::parse(in);
}

SocketStream::~SocketStream() { ::close(fd_); }

Result<size_t> SocketStream::Read(std::span<uint8_t> buf) {
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return Fail(Error::EndOfFile());
    if (errno == EINTR) continue;
    return Fail(Error::FromErrno(errno, "read"));
  }
}

Status SocketStream::Write(std::span<const uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "write"));
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return Ok();
}

void SocketStream::Close() {
  if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

std::pair<std::unique_ptr<SocketStream>, std::unique_ptr<SocketStream>> SocketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair");
  return {std::make_unique<SocketStream>(fds[0]), std::make_unique<SocketStream>(fds[1])};
}

Result<size_t> ChunkStream::Read(std::span<uint8_t> buf) {
  if (pos_ == data_.size()) return Fail(Error::EndOfFile());
  size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
  std::copy_n(data_.begin() + pos_, n, buf.begin());
  pos_ += n;
  return n;
}

Status ChunkStream::Write(std::span<const uint8_t>) { return Fail("read-only stream"); }

}  // namespace quorval::ygg::testing
