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

// The count is spread over slots of their own cache lines, one per thread
// (threads beyond the slots share them), so that threads of a threaded
// benchmark do not contend on one counter; a measurement adds them all up,
// so that allocations of every thread count as before.
inline constexpr size_t kSlots = 64;
struct alignas(64) Slot {
  std::atomic<uint64_t> count{0};
};
inline Slot gSlots[kSlots];
inline std::atomic<size_t> gNextSlot{0};
// A slot index needs no allocation to make, so operator new may use it.
inline thread_local const size_t tSlot = gNextSlot.fetch_add(1, std::memory_order_relaxed) % kSlots;

inline uint64_t total() noexcept {
  uint64_t sum = 0;
  for (const Slot& slot : gSlots) sum += slot.count.load(std::memory_order_relaxed);
  return sum;
}

// Out of line, so that the compiler does not pair the replaced operators'
// malloc and free with new and delete expressions.
[[gnu::noinline]] inline void* allocate(size_t size) {
  gSlots[tSlot].count.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size ? size : 1);
}
[[gnu::noinline]] inline void deallocate(void* p) noexcept { std::free(p); }

// Runs body per iteration and reports the allocations it made.
template <class Body>
void measure(benchmark::State& state, Body body) {
  const uint64_t before = total();
  for (auto _ : state) body();
  state.counters["allocations"] = benchmark::Counter(double(total() - before), benchmark::Counter::kAvgIterations);
}

}  // namespace benchalloc

void* operator new(size_t size) {
  if (void* p = benchalloc::allocate(size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { benchalloc::deallocate(p); }
void operator delete(void* p, size_t) noexcept { benchalloc::deallocate(p); }
