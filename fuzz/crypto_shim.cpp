// SPDX-License-Identifier: GPL-3.0-or-later
// Linked into the fuzz targets that run handshakes (see crypto_shim.h). The
// functions below take the place of libsodium's own for the whole program:
// randomness comes from a counter that each input resets, and X25519, the
// Ed25519 operations and the box key derivation are answered from a table of
// earlier results, computed by the real libsodium on a miss. An input that
// changes a key, a message or a signature misses the table and gets the real
// computation, so every check still rejects what it should.
#include "fuzz/crypto_shim.h"

#include <dlfcn.h>
#include <sodium.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace {

std::atomic<uint64_t> g_counter{0};

uint64_t SplitMix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

template <typename Fn>
Fn Real(const char* name) {
  void* f = dlsym(RTLD_NEXT, name);
  if (!f) abort();
  return reinterpret_cast<Fn>(f);
}

// Results by their exact inputs; emptied when it grows large, so memory stays bounded.
// Each table is made with new and never destroyed: a node's threads may still
// sign or derive keys while the program exits.
template <size_t N>
class Memo {
 public:
  struct Entry {
    int rc;
    std::array<unsigned char, N> out;
  };
  bool Find(const std::string& key, unsigned char* out, int& rc) {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return false;
    if (out) std::memcpy(out, it->second.out.data(), N);
    rc = it->second.rc;
    return true;
  }
  void Put(std::string key, const unsigned char* out, int rc) {
    std::lock_guard lock(mu_);
    if (map_.size() >= kMaxEntries) map_.clear();
    Entry e{rc, {}};
    if (out) std::memcpy(e.out.data(), out, N);
    map_.emplace(std::move(key), e);
  }

 private:
  static constexpr size_t kMaxEntries = 1 << 16;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> map_;
};

std::string Key(std::initializer_list<std::string_view> parts) {
  std::string k;
  for (auto p : parts) {
    const size_t n = p.size();  // so that no two splits look alike
    k.append(reinterpret_cast<const char*>(&n), sizeof(n));
    k.append(p);
  }
  return k;
}

std::string_view Bytes(const unsigned char* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }

// Messages longer than this are signed and checked without the table.
constexpr unsigned long long kMaxMemoMessage = 4096;

}  // namespace

namespace quorval::fuzz {

void ResetRandom() { g_counter.store(0); }

}  // namespace quorval::fuzz

extern "C" {

void randombytes_buf(void* const buf, const size_t size) {
  auto* out = static_cast<unsigned char*>(buf);
  for (size_t at = 0; at < size; at += 8) {
    uint64_t v = SplitMix(g_counter.fetch_add(1));
    std::memcpy(out + at, &v, std::min<size_t>(8, size - at));
  }
}

uint32_t randombytes_random(void) {
  uint32_t v;
  randombytes_buf(&v, sizeof(v));
  return v;
}

uint32_t randombytes_uniform(const uint32_t upper_bound) {
  if (upper_bound < 2) return 0;
  // Rejects the low values that would make some results likelier than others.
  const uint32_t min = (1U + ~upper_bound) % upper_bound;
  uint32_t v;
  do v = randombytes_random();
  while (v < min);
  return v % upper_bound;
}

int crypto_scalarmult_base(unsigned char* q, const unsigned char* n) {
  static auto& memo = *new Memo<32>;
  static auto real = Real<int (*)(unsigned char*, const unsigned char*)>("crypto_scalarmult_base");
  std::string key = Key({Bytes(n, 32)});
  int rc;
  if (memo.Find(key, q, rc)) return rc;
  rc = real(q, n);
  memo.Put(std::move(key), q, rc);
  return rc;
}

// Its own table: libsodium's crypto_scalarmult_base may call this one.
int crypto_scalarmult_curve25519_base(unsigned char* q, const unsigned char* n) {
  static auto& memo = *new Memo<32>;
  static auto real = Real<int (*)(unsigned char*, const unsigned char*)>("crypto_scalarmult_curve25519_base");
  std::string key = Key({Bytes(n, 32)});
  int rc;
  if (memo.Find(key, q, rc)) return rc;
  rc = real(q, n);
  memo.Put(std::move(key), q, rc);
  return rc;
}

int crypto_scalarmult(unsigned char* q, const unsigned char* n, const unsigned char* p) {
  static auto& memo = *new Memo<32>;
  static auto real =
      Real<int (*)(unsigned char*, const unsigned char*, const unsigned char*)>("crypto_scalarmult");
  std::string key = Key({Bytes(n, 32), Bytes(p, 32)});
  int rc;
  if (memo.Find(key, q, rc)) return rc;
  rc = real(q, n, p);
  memo.Put(std::move(key), q, rc);
  return rc;
}

int crypto_box_keypair(unsigned char* pk, unsigned char* sk) {
  randombytes_buf(sk, crypto_box_SECRETKEYBYTES);
  return crypto_scalarmult_base(pk, sk);
}

int crypto_box_beforenm(unsigned char* k, const unsigned char* pk, const unsigned char* sk) {
  static auto& memo = *new Memo<crypto_box_BEFORENMBYTES>;
  static auto real =
      Real<int (*)(unsigned char*, const unsigned char*, const unsigned char*)>("crypto_box_beforenm");
  std::string key = Key({Bytes(pk, 32), Bytes(sk, 32)});
  int rc;
  if (memo.Find(key, k, rc)) return rc;
  rc = real(k, pk, sk);
  memo.Put(std::move(key), k, rc);
  return rc;
}

int crypto_sign_detached(unsigned char* sig, unsigned long long* siglen_p, const unsigned char* m,
                         unsigned long long mlen, const unsigned char* sk) {
  static auto& memo = *new Memo<crypto_sign_BYTES>;
  static auto real = Real<int (*)(unsigned char*, unsigned long long*, const unsigned char*,
                                  unsigned long long, const unsigned char*)>("crypto_sign_detached");
  if (mlen > kMaxMemoMessage) return real(sig, siglen_p, m, mlen, sk);
  std::string key = Key({Bytes(sk, crypto_sign_SECRETKEYBYTES), Bytes(m, mlen)});
  int rc;
  if (!memo.Find(key, sig, rc)) {
    rc = real(sig, nullptr, m, mlen, sk);
    memo.Put(std::move(key), sig, rc);
  }
  if (siglen_p) *siglen_p = crypto_sign_BYTES;
  return rc;
}

int crypto_sign_verify_detached(const unsigned char* sig, const unsigned char* m, unsigned long long mlen,
                                const unsigned char* pk) {
  static auto& memo = *new Memo<1>;
  static auto real =
      Real<int (*)(const unsigned char*, const unsigned char*, unsigned long long, const unsigned char*)>(
          "crypto_sign_verify_detached");
  if (mlen > kMaxMemoMessage) return real(sig, m, mlen, pk);
  std::string key =
      Key({Bytes(sig, crypto_sign_BYTES), Bytes(pk, crypto_sign_PUBLICKEYBYTES), Bytes(m, mlen)});
  int rc;
  if (memo.Find(key, nullptr, rc)) return rc;
  rc = real(sig, m, mlen, pk);
  memo.Put(std::move(key), nullptr, rc);
  return rc;
}

int crypto_sign_ed25519_pk_to_curve25519(unsigned char* curve25519_pk, const unsigned char* ed25519_pk) {
  static auto& memo = *new Memo<32>;
  static auto real =
      Real<int (*)(unsigned char*, const unsigned char*)>("crypto_sign_ed25519_pk_to_curve25519");
  std::string key = Key({Bytes(ed25519_pk, 32)});
  int rc;
  if (memo.Find(key, curve25519_pk, rc)) return rc;
  rc = real(curve25519_pk, ed25519_pk);
  memo.Put(std::move(key), curve25519_pk, rc);
  return rc;
}

int crypto_sign_seed_keypair(unsigned char* pk, unsigned char* sk, const unsigned char* seed) {
  static auto& memo = *new Memo<crypto_sign_PUBLICKEYBYTES + crypto_sign_SECRETKEYBYTES>;
  static auto real =
      Real<int (*)(unsigned char*, unsigned char*, const unsigned char*)>("crypto_sign_seed_keypair");
  std::string key = Key({Bytes(seed, crypto_sign_SEEDBYTES)});
  unsigned char both[crypto_sign_PUBLICKEYBYTES + crypto_sign_SECRETKEYBYTES];
  int rc;
  if (!memo.Find(key, both, rc)) {
    rc = real(both, both + crypto_sign_PUBLICKEYBYTES, seed);
    memo.Put(std::move(key), both, rc);
  }
  std::memcpy(pk, both, crypto_sign_PUBLICKEYBYTES);
  std::memcpy(sk, both + crypto_sign_PUBLICKEYBYTES, crypto_sign_SECRETKEYBYTES);
  return rc;
}

}  // extern "C"
