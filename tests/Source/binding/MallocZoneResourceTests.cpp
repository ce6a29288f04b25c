// The evaluation pool: one per process, equal only to itself, reusing what
// it is given back, refusing over-aligned requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstring>
#include <memory_resource>
#include <thread>
#include <vector>

#include "binding/MallocZoneResource.h"

namespace {

using Quaybell::MallocZoneResource;

TEST(MallocZoneResource, OneSharedPoolEqualOnlyToItself) {
  MallocZoneResource& zone = MallocZoneResource::shared();
  EXPECT_EQ(&zone, &MallocZoneResource::shared());
  EXPECT_TRUE(zone.is_equal(zone));
  MallocZoneResource other(std::pmr::new_delete_resource());
  EXPECT_FALSE(zone.is_equal(other));
  EXPECT_FALSE(zone.is_equal(*std::pmr::new_delete_resource()));
}

// Counts what the pool takes from the memory below it.
class CountingResource final : public std::pmr::memory_resource {
 public:
  int allocations = 0;

 private:
  void* do_allocate(size_t bytes, size_t alignment) override {
    ++allocations;
    return std::pmr::new_delete_resource()->allocate(bytes, alignment);
  }
  void do_deallocate(void* p, size_t bytes, size_t alignment) override {
    std::pmr::new_delete_resource()->deallocate(p, bytes, alignment);
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
};

TEST(MallocZoneResource, AWarmRoundTakesNothingFromBelow) {
  CountingResource below;
  MallocZoneResource zone(&below);
  const auto round = [&] {
    std::pmr::vector<std::pmr::vector<int>> lists(&zone);
    for (int i = 0; i < 50; ++i) lists.emplace_back(size_t(i * 7), i);
    lists.emplace_back(size_t(1024 * 100), 1);  // a list of the largest limit's size
  };
  round();
  const int cold = below.allocations;
  EXPECT_GT(cold, 0);
  round();
  round();
  EXPECT_EQ(below.allocations, cold);
}

// Counts, from any thread, what a pool takes from below; never destroyed,
// like the resource with thread caches above it.
class ThreadSafeCountingResource final : public std::pmr::memory_resource {
 public:
  std::atomic<int> allocations{0};

 private:
  void* do_allocate(size_t bytes, size_t alignment) override {
    allocations.fetch_add(1);
    return std::pmr::new_delete_resource()->allocate(bytes, alignment);
  }
  void do_deallocate(void* p, size_t bytes, size_t alignment) override {
    std::pmr::new_delete_resource()->deallocate(p, bytes, alignment);
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
};

TEST(MallocZoneResource, ThreadCachesHandBlocksAcrossThreadsAndStayWarm) {
  static ThreadSafeCountingResource* below = new ThreadSafeCountingResource;
  static MallocZoneResource* zone = new MallocZoneResource(below, true);
  // In each round every thread fills lists of sizes around every class
  // boundary (and past the largest cached one), frees half of them and hands
  // the other half to the next thread to free; the bytes written show that
  // blocks never overlap.
  constexpr int kThreads = 6;
  std::vector<std::pmr::vector<char>*> handed[kThreads];
  std::barrier sync(kThreads);
  std::atomic<int> cold{0};
  const auto round = [&](int t) {
    for (size_t size : {1, 63, 64, 65, 1000, 4096, 16384, 16385, 40000})
      for (int copy = 0; copy < 3; ++copy) {
        auto* v = new std::pmr::vector<char>(size, char('a' + t), zone);
        if (copy == 1) handed[t].push_back(v);
        else delete v;
      }
    for (std::pmr::vector<char>* v : handed[t])
      EXPECT_EQ(std::count(v->begin(), v->end(), char('a' + t)), std::ptrdiff_t(v->size()));
    sync.arrive_and_wait();
    for (std::pmr::vector<char>* v : handed[(t + 1) % kThreads]) delete v;
    sync.arrive_and_wait();
    handed[(t + 1) % kThreads].clear();
    sync.arrive_and_wait();
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Until each thread's cache holds what the rounds give back to it.
      round(t);
      round(t);
      if (t == 0) cold = below->allocations.load();
      sync.arrive_and_wait();
      for (int i = 0; i < 4; ++i) round(t);
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_GT(cold.load(), 0);
  EXPECT_EQ(below->allocations.load(), cold.load()) << "warm rounds take nothing from below";
}

TEST(MallocZoneResourceDeathTest, OverAlignedRequestsStopTheProcess) {
  EXPECT_DEATH((void)MallocZoneResource::shared().allocate(64, 2 * alignof(std::max_align_t)),
               "alignment <= alignof\\(std::max_align_t\\)");
}

}  // namespace
