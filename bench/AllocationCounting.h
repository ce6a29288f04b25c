// AllocationCounting.h — the allocation count of a benchmark program: every
// allocation of the program through operator new is counted, and measure()
// reports those a benchmark's body made per iteration (counter
// "allocations"), which a hot path keeps at 0. Include it in one source file
// of a program only: it replaces the program's operator new and delete.
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace benchalloc {

inline std::atomic<uint64_t> gAllocations{0};

// Out of line, so that the compiler does not pair the replaced operators'
// malloc and free with new and delete expressions.
[[gnu::noinline]] inline void* allocate(size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size ? size : 1);
}
[[gnu::noinline]] inline void deallocate(void* p) noexcept { std::free(p); }

// Runs body per iteration and reports the allocations it made.
template <class Body>
void measure(benchmark::State& state, Body body) {
  const uint64_t before = gAllocations.load(std::memory_order_relaxed);
  for (auto _ : state) body();
  state.counters["allocations"] = benchmark::Counter(double(gAllocations.load(std::memory_order_relaxed) - before),
                                                     benchmark::Counter::kAvgIterations);
}

}  // namespace benchalloc

void* operator new(size_t size) {
  if (void* p = benchalloc::allocate(size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { benchalloc::deallocate(p); }
void operator delete(void* p, size_t) noexcept { benchalloc::deallocate(p); }
