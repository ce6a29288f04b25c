// QBSeedingProgress.h — how far the daemon's seeding run has come, for the
// read service's progress request and the run's own log.
//
// A seeding run counts the items of the application folders it scans: each
// folder's entries are found (addFound) before they are registered, and each
// entry is counted once when its registration was tried (addSeeded), however
// deep the run went into it. So seeded never passes total; total grows as
// the run reaches further folders. reset starts a run at 0 of 0.
// Threads: the run writes from its one thread; any thread reads. Each count
// is one relaxed atomic: a reader may see seeded one item ahead of the total
// it read just before, which seedingProgress() corrects. Nothing allocates.
#pragma once

#include <cstdint>

namespace Quaybell::Database {

struct SeedingProgress {
  uint64_t seeded = 0;
  uint64_t total = 0;
};

void resetSeedingProgress() noexcept;
void addSeedingItemsFound(uint64_t count) noexcept;
// The count of items tried, this one included.
uint64_t addSeedingItemSeeded() noexcept;
SeedingProgress seedingProgress() noexcept;

// Every how many items a seeding run logs its progress at the default level.
inline constexpr uint64_t kSeedingProgressLogInterval = 250;

}  // namespace Quaybell::Database
