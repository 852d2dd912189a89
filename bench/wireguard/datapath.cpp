// SPDX-License-Identifier: GPL-3.0-or-later
// (a) The device's data path in memory against bare ChaCha20-Poly1305 (libsodium's
// and OpenSSL's, which the device uses), and the cost of the EVP BLAKE2s calls
// the handshake makes.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "bench/wireguard/bench.h"
#include "lib/wireguard/crypto.h"
#include "lib/wireguard/device.h"
#include "lib/wireguard/device_impl.h"
#include "lib/wireguard/noise.h"

namespace quorval::wireguard::bench {
namespace {

using Clock = std::chrono::steady_clock;

// A TUN device that never yields a packet and swallows what it is given.
class NullTun final : public TunDevice {
 public:
  Result<size_t> Read(std::span<const std::span<uint8_t>>, std::span<size_t>, size_t) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_; });
    return Fail(Error::Closed());
  }
  Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t) override {
    written.fetch_add(1, std::memory_order_relaxed);
    return bufs.size();
  }
  Result<int> MTU() override { return 1420; }
  std::optional<TunEvent> NextEvent() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_; });
    return std::nullopt;
  }
  size_t BatchSize() override { return 1; }
  Status Close() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    return Ok();
  }
  int File() override { return -1; }
  Result<std::string> Name() override { return std::string("null"); }
  std::atomic<uint64_t> written{0};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

// Hands each datagram straight to the other device, in place, on the sender's thread.
class WireBind final : public Bind {
 public:
  explicit WireBind(uint8_t last) { local_.ip = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, last}; }
  Device::Impl* other = nullptr;
  Result<Opened> Open(uint16_t port) override {
    local_.port = port;
    return Opened{{}, port};
  }
  Status Close() override { return Ok(); }
  Status SetMark(uint32_t) override { return Ok(); }
  Status Send(std::span<const std::span<const uint8_t>> bufs, const Endpoint&) override {
    for (auto b : bufs) {
      // Handshake messages are small; copy them so the sender's buffer stays intact.
      if (b.size() <= kInitiationSize) {
        uint8_t copy[kInitiationSize];
        std::memcpy(copy, b.data(), b.size());
        other->HandleDatagram(copy, b.size(), local_, cache_, to_tun_);
      } else {
        other->HandleDatagram(const_cast<uint8_t*>(b.data()), b.size(), local_, cache_, to_tun_);
      }
    }
    other->WriteToTun(to_tun_);
    return Ok();
  }
  Result<Endpoint> ParseEndpoint(std::string_view text) override {
    Endpoint ep;
    if (!wireguard::ParseEndpoint(text, ep)) return Fail("bad endpoint");
    return ep;
  }
  size_t BatchSize() override { return 1; }

 private:
  Endpoint local_;
  RouteCache cache_;
  Device::Impl::TunBatch to_tun_;
};

std::string Hex(const crypto::Key& k) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t b : k) {
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

std::vector<uint8_t> Ipv4(size_t len) {
  std::vector<uint8_t> p(len, 0x42);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(len >> 8);
  p[3] = static_cast<uint8_t>(len);
  p[9] = 17;
  uint8_t src[4] = {10, 9, 0, 1}, dst[4] = {10, 9, 0, 2};
  std::memcpy(p.data() + 12, src, 4);
  std::memcpy(p.data() + 16, dst, 4);
  return p;
}

double SecondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Raw AEAD: copy the packet in, seal it in place, open it in place.
double RawSodium(size_t len, int iterations) {
  std::vector<uint8_t> packet = Ipv4(len), buf(len + 64);
  uint8_t key[32], nonce[12] = {};
  randombytes_buf(key, sizeof key);
  auto start = Clock::now();
  for (int i = 0; i < iterations; ++i) {
    std::memcpy(buf.data() + 16, packet.data(), len);
    std::memcpy(nonce + 4, &i, sizeof i);
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(buf.data() + 16, buf.data() + 16 + len, nullptr,
                                                       buf.data() + 16, len, nullptr, 0, nullptr, nonce, key);
    if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(buf.data() + 16, nullptr, buf.data() + 16, len,
                                                           buf.data() + 16 + len, nullptr, 0, nonce,
                                                           key) != 0) {
      std::fprintf(stderr, "raw decrypt failed\n");
    }
  }
  return SecondsSince(start);
}

// The same through OpenSSL's EVP, loading key and nonce for every packet.
double RawEvp(size_t len, int iterations) {
  std::vector<uint8_t> packet = Ipv4(len), buf(len + 64);
  uint8_t key[32], nonce[12] = {}, tag[16];
  randombytes_buf(key, sizeof key);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(enc, cipher, nullptr, nullptr, nullptr);
  EVP_DecryptInit_ex(dec, cipher, nullptr, nullptr, nullptr);
  int n = 0;
  auto start = Clock::now();
  for (int i = 0; i < iterations; ++i) {
    std::memcpy(buf.data() + 16, packet.data(), len);
    std::memcpy(nonce + 4, &i, sizeof i);
    uint8_t* p = buf.data() + 16;
    EVP_EncryptInit_ex(enc, nullptr, nullptr, key, nonce);
    EVP_EncryptUpdate(enc, p, &n, p, static_cast<int>(len));
    EVP_EncryptFinal_ex(enc, p + len, &n);
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, tag);
    EVP_DecryptInit_ex(dec, nullptr, nullptr, key, nonce);
    EVP_DecryptUpdate(dec, p, &n, p, static_cast<int>(len));
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, tag);
    if (EVP_DecryptFinal_ex(dec, p + len, &n) != 1) std::fprintf(stderr, "raw EVP decrypt failed\n");
  }
  double t = SecondsSince(start);
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  EVP_CIPHER_free(cipher);
  return t;
}

void DataPath() {
  crypto::Init();
  auto tun_a = std::make_unique<NullTun>();
  auto tun_b = std::make_unique<NullTun>();
  NullTun* sink = tun_b.get();
  auto bind_a = std::make_unique<WireBind>(1);
  auto bind_b = std::make_unique<WireBind>(2);
  WireBind* wa = bind_a.get();
  WireBind* wb = bind_b.get();
  Device a(std::move(tun_a), std::move(bind_a), Logger{});
  Device b(std::move(tun_b), std::move(bind_b), Logger{});
  wa->other = &b.impl();
  wb->other = &a.impl();
  crypto::Key ka, pa, kb, pb;
  crypto::GenerateKeypair(ka, pa);
  crypto::GenerateKeypair(kb, pb);
  (void)a.IpcSet("private_key=" + Hex(ka) + "\nlisten_port=1\npublic_key=" + Hex(pb) +
                 "\nendpoint=10.0.0.2:2\nallowed_ip=10.9.0.2/32\n");
  (void)b.IpcSet("private_key=" + Hex(kb) + "\nlisten_port=2\npublic_key=" + Hex(pa) +
                 "\nendpoint=10.0.0.1:1\nallowed_ip=10.9.0.1/32\n");
  (void)a.Up();
  (void)b.Up();

  std::vector<uint8_t> buf(kPacketBufferSize);
  std::vector<uint8_t> first = Ipv4(100);
  std::memcpy(buf.data() + kTransportHeaderSize, first.data(), first.size());
  RouteCache route;
  a.impl().HandleTunPacket(buf.data(), first.size(), route);
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (sink->written.load() == 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (sink->written.load() == 0) {
    std::printf("datapath: handshake did not complete\n");
    return;
  }

  std::printf("(a) data path, encrypt + decrypt in memory, one thread\n");
  std::printf("    %6s %12s %12s %12s %8s %8s\n", "bytes", "ours MB/s", "sodium MB/s", "EVP MB/s", "/sodium",
              "/EVP");
  double sum_log = 0;
  int n = 0;
  double ratio_mtu = 0;
  double max_allocs = 0;
  for (size_t len : {64, 256, 512, 1024, 1420}) {
    const int iterations = static_cast<int>(200'000'000 / (len + 200));
    std::vector<uint8_t> packet = Ipv4(len);
    // Warm up, then measure ours and the raw AEAD alternately, keeping the best of three.
    double best_ours = 1e9, best_raw = 1e9, best_evp = 1e9;
    for (int round = 0; round < 3; ++round) {
      uint64_t before = sink->written.load();
      unsigned long long allocs_before = Allocations();
      auto start = Clock::now();
      for (int i = 0; i < iterations; ++i) {
        std::memcpy(buf.data() + kTransportHeaderSize, packet.data(), len);
        a.impl().HandleTunPacket(buf.data(), len, route);
      }
      double t = SecondsSince(start);
      max_allocs = std::max(max_allocs, static_cast<double>(Allocations() - allocs_before) / iterations);
      if (sink->written.load() - before != static_cast<uint64_t>(iterations)) {
        std::printf("    lost packets: %llu of %d\n",
                    static_cast<unsigned long long>(sink->written.load() - before), iterations);
      }
      best_ours = std::min(best_ours, t);
      best_raw = std::min(best_raw, RawSodium(len, iterations));
      best_evp = std::min(best_evp, RawEvp(len, iterations));
    }
    double mb = static_cast<double>(len) * iterations / 1e6;
    double ratio = best_raw / best_ours;
    std::printf("    %6zu %12.1f %12.1f %12.1f %8.2f %8.2f\n", len, mb / best_ours, mb / best_raw,
                mb / best_evp, ratio, best_evp / best_ours);
    sum_log += std::log(ratio);
    ++n;
    if (len == 1420) ratio_mtu = ratio;
  }
  std::printf("    against bare libsodium: at 1420 bytes %.2f, geometric mean over sizes %.2f\n", ratio_mtu,
              std::exp(sum_log / n));
  std::printf("    heap allocations per packet (malloc and new, encrypt + decrypt, both devices): %.4f\n",
              max_allocs);
  std::printf("    WireGuard devices: sender %s, receiver %s\n", ToString(a.Stats()).c_str(),
              ToString(b.Stats()).c_str());
  a.Close();
  b.Close();
}

// --- BLAKE2s through EVP: fetched once and reused, against fetching per call ---

double PerCall(const std::function<void()>& fn, int iterations) {
  auto start = Clock::now();
  for (int i = 0; i < iterations; ++i) fn();
  return SecondsSince(start) / iterations * 1e9;
}

void Blake2s() {
  uint8_t msg[116], key[32], out[32];
  randombytes_buf(msg, sizeof msg);
  randombytes_buf(key, sizeof key);
  const int n = 200'000;
  crypto::HashValue h;
  crypto::MacValue m;
  crypto::Key k1, k2;
  double hash_cached = PerCall([&] { crypto::Hash(h, {crypto::Bytes(msg, sizeof msg)}); }, n);
  double hash_naive = PerCall(
      [&] {
        EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
        unsigned int len = 0;
        EVP_Digest(msg, sizeof msg, out, &len, md, nullptr);
        EVP_MD_free(md);
      },
      n);
  double mac_cached =
      PerCall([&] { crypto::Mac(m, crypto::Bytes(key, 32), {crypto::Bytes(msg, sizeof msg)}); }, n);
  double mac_naive = PerCall(
      [&] {
        EVP_MAC* mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
        EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
        size_t size = 16, len = 0;
        OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                               OSSL_PARAM_construct_end()};
        EVP_MAC_init(ctx, key, 32, params);
        EVP_MAC_update(ctx, msg, sizeof msg);
        EVP_MAC_final(ctx, out, &len, sizeof out);
        EVP_MAC_CTX_free(ctx);
        EVP_MAC_free(mac);
      },
      n);
  double kdf_cached = PerCall([&] { crypto::Kdf2(k1, k2, k1, crypto::Bytes(msg, 32)); }, n / 4);
  double hmac_naive = PerCall(
      [&] {
        size_t len = 0;
        EVP_Q_mac(nullptr, "HMAC", nullptr, "BLAKE2S-256", nullptr, key, 32, msg, 32, out, sizeof out, &len);
      },
      n / 4);
  std::printf("(c) BLAKE2s through OpenSSL EVP, ns per call (cached objects / fetched per call)\n");
  std::printf("    hash 116 B          %8.0f / %8.0f\n", hash_cached, hash_naive);
  std::printf("    keyed MAC 116 B     %8.0f / %8.0f\n", mac_cached, mac_naive);
  std::printf("    HKDF-2 (3 HMACs)    %8.0f / %8.0f (x3 of one HMAC)\n", kdf_cached, 3 * hmac_naive);

  // A whole exchange: initiation, its consumption, response, its consumption, keys on both sides.
  Identity ia, ib;
  crypto::Key pa, pb;
  crypto::GenerateKeypair(k1, pa);
  ia.Set(k1);
  crypto::GenerateKeypair(k2, pb);
  ib.Set(k2);
  Handshake ha, hb;
  ha.remote_static = ib.public_key;
  hb.remote_static = ia.public_key;
  ha.Precompute(ia);
  hb.Precompute(ib);
  uint8_t init[kInitiationSize], resp[kResponseSize];
  int64_t t = 0;
  double exchange = PerCall(
      [&] {
        t += kSecond;
        CreateInitiation(ia, ha, MakeTai64n(t), 1, init);
        InitiationScratch s;
        OpenInitiation(ib, init, s);
        FinishInitiation(hb, s, init, t, 0);
        CreateResponse(hb, 2, resp);
        ConsumeResponse(ia, ha, resp);
        crypto::Key x, y;
        bool i;
        DeriveKeys(ha, x, y, i);
        DeriveKeys(hb, x, y, i);
      },
      2000);
  std::printf("    full handshake (both sides)  %.0f us\n", exchange / 1000);
}

}  // namespace

void RunDataPath() {
  DataPath();
  Blake2s();
}

}  // namespace quorval::wireguard::bench
