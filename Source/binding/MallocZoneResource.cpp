// MallocZoneResource.cpp — the evaluation pool ("QBBindingEvaluator").
#include "binding/MallocZoneResource.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace Quaybell {

namespace {
// Blocks up to this size are pooled and reused; a candidate list of the
// largest limit (1024 bindings) fits, so warm evaluations reuse every block.
constexpr size_t kLargestPooledBlock = size_t(1) << 20;

std::pmr::pool_options zoneOptions() {
  std::pmr::pool_options options;
  options.max_blocks_per_chunk = 0;
  options.largest_required_pool_block = kLargestPooledBlock;
  return options;
}

// The thread caches: size classes of powers of two. A cached resource asks
// its pool for whole classes, so a block can be kept by any thread and given
// back to the pool with the size it was taken with.
constexpr size_t kSmallestCachedBlock = 64;
constexpr size_t kCachedClasses = 9;  // 64 B to 16 KiB
constexpr size_t kLargestCachedBlock = kSmallestCachedBlock << (kCachedClasses - 1);
constexpr size_t kBlocksPerClass = 4;
constexpr size_t kClassAlignment = alignof(std::max_align_t);

size_t classOf(size_t bytes) {
  size_t index = 0;
  while ((kSmallestCachedBlock << index) < bytes) ++index;
  return index;
}
constexpr size_t classSize(size_t index) { return kSmallestCachedBlock << index; }

// One thread's blocks, all of one resource (the first cached one the thread
// uses; others pass by). Given back to that resource's pool when the thread
// ends.
struct ThreadCache {
  std::pmr::memory_resource* zone = nullptr;
  bool ended = false;
  uint8_t counts[kCachedClasses] = {};
  void* blocks[kCachedClasses][kBlocksPerClass];

  bool serves(std::pmr::memory_resource* pool) noexcept {
    if (ended) return false;
    if (!zone) zone = pool;
    return zone == pool;
  }
  ~ThreadCache() {
    ended = true;
    for (size_t c = 0; c < kCachedClasses; ++c)
      while (counts[c]) zone->deallocate(blocks[c][--counts[c]], classSize(c), kClassAlignment);
  }
};

thread_local ThreadCache tCache;

}  // namespace

MallocZoneResource::MallocZoneResource(std::pmr::memory_resource* upstream, bool threadCache)
    : zone_(zoneOptions(), upstream), threadCache_(threadCache) {}

MallocZoneResource& MallocZoneResource::shared() {
  // Never destroyed: evaluations on other threads may run during exit.
  static MallocZoneResource* resource = new MallocZoneResource(std::pmr::new_delete_resource(), true);
  return *resource;
}

void* MallocZoneResource::do_allocate(size_t bytes, size_t alignment) {
  if (alignment > alignof(std::max_align_t)) {
    std::fputs("MallocZoneResource: alignment <= alignof(std::max_align_t)\n", stderr);
    std::abort();
  }
  if (!threadCache_ || bytes > kLargestCachedBlock) return zone_.allocate(bytes, alignment);
  const size_t c = classOf(bytes);
  ThreadCache& cache = tCache;
  if (cache.serves(&zone_) && cache.counts[c]) return cache.blocks[c][--cache.counts[c]];
  return zone_.allocate(classSize(c), kClassAlignment);
}

void MallocZoneResource::do_deallocate(void* p, size_t bytes, size_t alignment) {
  if (!threadCache_ || bytes > kLargestCachedBlock) {
    zone_.deallocate(p, bytes, alignment);
    return;
  }
  const size_t c = classOf(bytes);
  ThreadCache& cache = tCache;
  if (cache.serves(&zone_) && cache.counts[c] < kBlocksPerClass) {
    cache.blocks[c][cache.counts[c]++] = p;
    return;
  }
  zone_.deallocate(p, classSize(c), kClassAlignment);
}

}  // namespace Quaybell
