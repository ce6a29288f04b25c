// Work queues: submitting and running small blocks, sync, groups,
// semaphores and locks.
#include "Dispatch/Dispatch.h"

#include <benchmark/benchmark.h>

#include <atomic>

namespace {

// Async on a serial queue: enqueue from this thread, run on a worker. The
// time per iteration includes running the block (the queue is drained before
// the clock stops).
void BM_SerialAsync(benchmark::State& state) {
  auto q = dispatch::Queue::serial("bench.serial");
  uint64_t counter = 0;
  for (auto _ : state) q.async([&counter] { ++counter; });
  q.sync([] {});
  benchmark::DoNotOptimize(counter);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SerialAsync)->UseRealTime();

// The same from four producers at once.
void BM_SerialAsyncContended(benchmark::State& state) {
  static dispatch::Queue q = dispatch::Queue::serial("bench.serial.contended");
  static uint64_t counter = 0;
  for (auto _ : state) q.async([] { ++counter; });
  if (state.thread_index() == 0) q.sync([] {});
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SerialAsyncContended)->Threads(4)->UseRealTime();

// Sync on an idle serial queue: runs on the calling thread.
void BM_SerialSync(benchmark::State& state) {
  auto q = dispatch::Queue::serial("bench.sync");
  uint64_t counter = 0;
  for (auto _ : state) q.sync([&counter] { ++counter; });
  benchmark::DoNotOptimize(counter);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SerialSync);

// Async with a group, then a wait for the batch: on a concurrent queue
// (second argument 0) or straight on a global queue (1).
void BM_GroupWait(benchmark::State& state) {
  auto q = state.range(1) ? dispatch::globalQueue(dispatch::QoS::Default) : dispatch::Queue::concurrent("bench.group");
  std::atomic<uint64_t> counter{0};
  const int batch = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto g = dispatch::Group::create();
    for (int i = 0; i < batch; ++i) q.async(g, [&counter] { counter.fetch_add(1, std::memory_order_relaxed); });
    g.wait();
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_GroupWait)->Args({1, 0})->Args({64, 0})->Args({64, 1})->UseRealTime();

// Signal then wait on the same thread: the count is always available.
void BM_SemaphoreSignalWait(benchmark::State& state) {
  auto s = dispatch::Semaphore::create(0);
  for (auto _ : state) {
    s.signal();
    s.wait();
  }
}
BENCHMARK(BM_SemaphoreSignalWait);

// A ping-pong between two threads: every wait blocks.
void BM_SemaphorePingPong(benchmark::State& state) {
  auto ping = dispatch::Semaphore::create(0);
  auto pong = dispatch::Semaphore::create(0);
  std::atomic<bool> stop{false};
  dispatch::globalQueue(dispatch::QoS::Default).async([=, &stop] {
    for (;;) {
      ping.wait();
      if (stop.load()) return;
      pong.signal();
    }
  });
  for (auto _ : state) {
    ping.signal();
    pong.wait();
  }
  stop = true;
  ping.signal();
}
BENCHMARK(BM_SemaphorePingPong)->UseRealTime();

void BM_UnfairLock(benchmark::State& state) {
  static dispatch::UnfairLock lock;
  for (auto _ : state) {
    dispatch::UnfairLock::Guard g(lock);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_UnfairLock);
BENCHMARK(BM_UnfairLock)->Threads(4);

void BM_Once(benchmark::State& state) {
  static dispatch::OnceFlag flag;
  int value = 0;
  for (auto _ : state) {
    dispatch::once(flag, [&] { value = 1; });
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_Once);

}  // namespace
