// SPDX-License-Identifier: GPL-3.0-or-later
// Counts heap allocations, so the data path can show that it makes none per packet.
// malloc itself is wrapped, so the count includes the C libraries (OpenSSL,
// libsodium) as well as C++ new.
#include <atomic>
#include <cstddef>

#include "bench/alloc_count.h"

namespace {
std::atomic<unsigned long long> allocations{0};
void Count() { allocations.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

namespace quorval::bench {
unsigned long long Allocations() { return allocations.load(std::memory_order_relaxed); }
}  // namespace quorval::bench

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);

void* malloc(size_t size) {
  Count();
  return __libc_malloc(size);
}
void* calloc(size_t n, size_t size) {
  Count();
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t size) {
  Count();
  return __libc_realloc(p, size);
}
void* memalign(size_t alignment, size_t size) {
  Count();
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
  Count();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
  Count();
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return 12;  // ENOMEM
  *out = p;
  return 0;
}
}
