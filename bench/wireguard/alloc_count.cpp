// Counts heap allocations, so the data path can show that it makes none per packet.
#include <atomic>
#include <cstdlib>
#include <new>

#include "bench/wireguard/bench.h"

namespace {
std::atomic<unsigned long long> allocations{0};
}

namespace quorval::wireguard::bench {
unsigned long long Allocations() { return allocations.load(std::memory_order_relaxed); }
}  // namespace quorval::wireguard::bench

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
