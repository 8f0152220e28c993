// Replaces the global operator new and delete of a benchmark program with ones that count every
// allocation, so a benchmark can report the heap allocations of the path it measures.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "bench/bench_util.h"

namespace {
std::atomic<std::uint64_t> allocations{0};
}  // namespace

std::uint64_t tessal::bench::AllocationCount() noexcept {
  return allocations.load(std::memory_order_relaxed);
}

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
