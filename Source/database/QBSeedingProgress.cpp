// How far the daemon's seeding run has come (QBSeedingProgress.h).
#include "database/QBSeedingProgress.h"

#include <algorithm>
#include <atomic>

namespace Quaybell::Database {

namespace {

// Counts the items found and tried in two relaxed atomics and reads them back as one clamped pair.
std::atomic<uint64_t> gSeeded{0};
std::atomic<uint64_t> gTotal{0};

}  // namespace

void resetSeedingProgress() noexcept {
  gSeeded.store(0, std::memory_order_relaxed);
  gTotal.store(0, std::memory_order_relaxed);
}

void addSeedingItemsFound(uint64_t count) noexcept { gTotal.fetch_add(count, std::memory_order_relaxed); }

uint64_t addSeedingItemSeeded() noexcept { return gSeeded.fetch_add(1, std::memory_order_relaxed) + 1; }

SeedingProgress seedingProgress() noexcept {
  const uint64_t total = gTotal.load(std::memory_order_relaxed);
  // Read after total, so it may include newer items: with total read as 10 and seeded as 11, the
  // result is 10 of 10.
  const uint64_t seeded = gSeeded.load(std::memory_order_relaxed);
  return {std::min(seeded, total), total};
}

}  // namespace Quaybell::Database
