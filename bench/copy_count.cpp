// SPDX-License-Identifier: GPL-3.0-or-later
// The program's own memcpy family: an executable's definition wins over the C
// library's for every caller in the process, so each call passes here first and
// then goes on to the C library's, found with dlsym(RTLD_NEXT). Until that is
// found (other libraries' constructors copy before ours run) a plain byte loop
// does the work. With the window closed a call costs one relaxed load more.
#include "bench/copy_count.h"

#include <dlfcn.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cstddef>
#include <vector>

namespace {

using CopyFn = void* (*)(void*, const void*, size_t);

std::atomic<bool> window_open{false};
std::atomic<unsigned long long> copy_calls{0};
std::atomic<unsigned long long> copy_bytes{0};
std::atomic<CopyFn> real_memcpy{nullptr};
std::atomic<CopyFn> real_memmove{nullptr};
thread_local bool resolving = false;

inline void Count(size_t n) {
  if (!window_open.load(std::memory_order_relaxed) || n < quorval::bench::kCopyThreshold) return;
  copy_calls.fetch_add(1, std::memory_order_relaxed);
  copy_bytes.fetch_add(n, std::memory_order_relaxed);
}

// Volatile accesses keep the compiler from turning these loops back into memcpy calls.
void* ByteCopy(void* dst, const void* src, size_t n) {
  auto* d = static_cast<volatile unsigned char*>(dst);
  auto* s = static_cast<const volatile unsigned char*>(src);
  for (size_t i = 0; i < n; ++i) d[i] = s[i];
  return dst;
}

void* ByteMove(void* dst, const void* src, size_t n) {
  auto* d = static_cast<volatile unsigned char*>(dst);
  auto* s = static_cast<const volatile unsigned char*>(src);
  if (d < s) {
    for (size_t i = 0; i < n; ++i) d[i] = s[i];
  } else {
    for (size_t i = n; i > 0; --i) d[i - 1] = s[i - 1];
  }
  return dst;
}

// The C library's function, or the byte loop while it is being looked up (dlsym may copy).
CopyFn Real(std::atomic<CopyFn>& slot, const char* name, CopyFn fallback) {
  CopyFn f = slot.load(std::memory_order_relaxed);
  if (f != nullptr) return f;
  if (resolving) return fallback;
  resolving = true;
  f = reinterpret_cast<CopyFn>(dlsym(RTLD_NEXT, name));
  resolving = false;
  if (f == nullptr) return fallback;
  slot.store(f, std::memory_order_relaxed);
  return f;
}

inline void* CopyNow(void* dst, const void* src, size_t n) {
  return Real(real_memcpy, "memcpy", ByteCopy)(dst, src, n);
}
inline void* MoveNow(void* dst, const void* src, size_t n) {
  return Real(real_memmove, "memmove", ByteMove)(dst, src, n);
}

}  // namespace

extern "C" {
[[noreturn]] void __chk_fail() noexcept;

void* memcpy(void* __restrict dst, const void* __restrict src, size_t n) noexcept {
  Count(n);
  return CopyNow(dst, src, n);
}
void* memmove(void* dst, const void* src, size_t n) noexcept {
  Count(n);
  return MoveNow(dst, src, n);
}
void* mempcpy(void* __restrict dst, const void* __restrict src, size_t n) noexcept {
  Count(n);
  return static_cast<char*>(CopyNow(dst, src, n)) + n;
}
// The fortified forms (_FORTIFY_SOURCE in the Debian-built libraries): the same, after
// the check the C library's would make.
void* __memcpy_chk(void* __restrict dst, const void* __restrict src, size_t n, size_t dst_len) noexcept {
  if (dst_len < n) __chk_fail();
  Count(n);
  return CopyNow(dst, src, n);
}
void* __memmove_chk(void* dst, const void* src, size_t n, size_t dst_len) noexcept {
  if (dst_len < n) __chk_fail();
  Count(n);
  return MoveNow(dst, src, n);
}
void* __mempcpy_chk(void* __restrict dst, const void* __restrict src, size_t n, size_t dst_len) noexcept {
  if (dst_len < n) __chk_fail();
  Count(n);
  return static_cast<char*>(CopyNow(dst, src, n)) + n;
}
}

namespace quorval::bench {

void OpenCopyWindow() { window_open.store(true, std::memory_order_relaxed); }
void CloseCopyWindow() { window_open.store(false, std::memory_order_relaxed); }

CopyCounts Copies() {
  return {copy_calls.load(std::memory_order_relaxed), copy_bytes.load(std::memory_order_relaxed)};
}

bool CopyCounterWorks(std::string* why) {
  std::vector<unsigned char> a(4096, 0x5a), b(4096, 0);
  // Through volatile pointers, so the compiler cannot inline or drop the calls.
  void* (*volatile copy)(void*, const void*, size_t) = &memcpy;
  void* (*volatile move)(void*, const void*, size_t) = &memmove;
  const CopyCounts start = Copies();
  copy(b.data(), a.data(), 2000);  // window closed: not counted
  OpenCopyWindow();
  for (int i = 0; i < 5; ++i) copy(b.data(), a.data(), 1500);
  for (int i = 0; i < 7; ++i) copy(b.data(), a.data(), 64);
  for (int i = 0; i < 3; ++i) move(a.data() + 100, a.data(), 1200);
  copy(b.data(), a.data(), kCopyThreshold - 1);
  copy(b.data(), a.data(), kCopyThreshold);
  const CopyCounts own = Copies();
  // A shared library's copy (libcrypto's duplicate of a buffer) must pass here too.
  void* dup = CRYPTO_memdup(a.data(), 1300, __FILE__, __LINE__);
  const CopyCounts shared = Copies();
  CloseCopyWindow();
  OPENSSL_free(dup);
  copy(b.data(), a.data(), 2000);
  const CopyCounts end = Copies();
  const unsigned long long own_calls = own.calls - start.calls;
  const unsigned long long own_bytes = own.bytes - start.bytes;
  const unsigned long long want_bytes = 5 * 1500 + 3 * 1200 + kCopyThreshold;
  if (own_calls != 9 || own_bytes != want_bytes) {
    *why = "counted " + std::to_string(own_calls) + " copies (" + std::to_string(own_bytes) +
           " bytes) of the program's own 9 (" + std::to_string(want_bytes) + " bytes)";
    return false;
  }
  if (dup == nullptr || shared.calls - own.calls != 1 || shared.bytes - own.bytes != 1300) {
    *why = "a shared library's copy was not seen (" + std::to_string(shared.calls - own.calls) + " of 1)";
    return false;
  }
  if (end.calls != shared.calls) {
    *why = "a copy with the window closed was counted";
    return false;
  }
  return true;
}

}  // namespace quorval::bench
