// QBSessionPageReads.cpp — the running lists and matches read from a page.
#include "session/QBSessionPageReads.h"

#include "Quaybell/base/QBASN.h"
#include "base/QBLogging.h"

#include <algorithm>

namespace Quaybell::SharedMemory {

namespace {

// Builds arrays of serial numbers from a shared memory page that another party may rewrite during
// the read. Each walk notes the page's seeds first, copies low halves into a local table, and
// accepts the table only if seeds and lock still agree afterwards. The two list readers start over
// on a torn read, up to the number of attempts below, while the match walk makes a single pass.
// Accepted tables end in createASNArray, so the objects are made after the page has been read, and
// a null answer leaves the reported seed at 0.
constexpr int kAttempts = 3;

}  // namespace

// Builds all or nothing: one number that cannot be made turns the whole answer into null. Low
// halves beyond kCapacity are ignored, and n of 0 gives an empty array, which callers can tell
// from a failure.
KRArrayRef createASNArray(const uint32_t* lows, uint32_t n) {
  const void* values[kCapacity];
  uint32_t made = 0;
  bool failed = false;
  for (; made < n && made < kCapacity; ++made) {
    values[made] = _QBASNCreate(nullptr, 0, lows[made]);
    if (!values[made]) {
      failed = true;
      break;
    }
  }
  // The array takes its own references through the type callbacks, so the local ones are dropped
  // afterwards whether or not an array was made.
  KRArrayRef array = failed ? nullptr : KRArrayCreate(nullptr, values, made, &kKRTypeArrayCallBacks);
  for (uint32_t i = 0; i < made; ++i) KRRelease(values[i]);
  return array;
}

KRArrayRef copyApplicationListFromPage(const QBSharedMemoryPage* page, bool includeNonRunning, uint32_t& seedOut) {
  seedOut = 0;
  if (!page || !page->bytes()) return nullptr;
  KRArrayRef result = nullptr;
  // A torn read uses up one attempt and starts again with a fresh seed, whereas an unreadable page
  // or an impossible count leaves the loop at once, since another try is not expected to help.
  for (int attempt = 0; attempt < kAttempts && !result; ++attempt) {
    // The seed first, then the lock and the count: a write that ends between
    // them has moved the seed by the time it is compared again.
    const uint32_t seed = load32Acquire(page->bytes(), kApplicationListSeedOffset);
    if (!page->readable()) break;
    const uint32_t rawCount = page->header(kApplicationCountOffset);
    if (rawCount > kCapacity) break;
    const uint32_t count = std::min(rawCount, kCapacity);
    uint32_t lows[kCapacity];
    uint32_t collected = 0;
    // A seed of 0 is never accepted: the walk is skipped and the attempt counts as torn.
    bool complete = seed != 0;
    for (uint32_t i = 0; complete && i < count; ++i) {
      SlotValues v;
      const bool read = page->readSlotSummary(i, v) && v.valid();
      const uint32_t low = v.asnLow, flags = v.flags;
      const int32_t pid = v.pid;
      // The fence keeps the seed load below from being ordered before the slot loads above;
      // without it a changed slot could pass under an old seed.
      Quaybell::SharedMemory::seedFenceAcquire();
      const uint32_t now = page->header(kApplicationListSeedOffset);
      if (now != seed || page->locked() || !read || low == 0) {
        QB_LOG_DEBUG(rqeLog(),
                     "CHANGE while reading shared memory, trying again: %d) seed=%d sharedMemorySeed=%d unlocked=%s "
                     "asnLo=%d flags=%ld pid=%d #%d",
                     i, seed, now, page->locked() ? "NO" : "YES", low, static_cast<long>(flags), pid, attempt);
        complete = false;
        break;
      }
      // With slots 10, 11 (dying) and 12 (terminated by TAL) the answer is 10, or 10 and 12 with
      // includeNonRunning.
      if (flags & kFlagDying) continue;
      if ((flags & kFlagTerminatedByTAL) && !includeNonRunning) continue;
      lows[collected++] = low;
    }
    Quaybell::SharedMemory::seedFenceAcquire();
    const uint32_t seedAfter = page->header(kApplicationListSeedOffset);
    // This check also covers a count of 0, where the loop compared nothing; such a page yields an
    // empty array, not null.
    if (complete && seedAfter == seed && !page->locked()) {
      QB_LOG_DEBUG(rqeLog(), "%{public}s, creating processes array from shared memory psn list with %d items, seed=%d",
                   "CopyApplicationArray", collected, seed);
      result = createASNArray(lows, collected);
      if (result) seedOut = seed;
    } else {
      QB_LOG_DEBUG(rqeLog(),
                   "%{public}s, processes array changed while reading from shared memory.  seedValue was %d seedIs=%d "
                   "unlocked=%d processesCount=%d ourCount=%d",
                   "CopyApplicationArray", seed, seedAfter, page->locked() ? 0 : 1, count, collected);
    }
  }
  return result;
}

// Slots come in page order, so each low half is placed at table[position - 1] and the table is
// then read as the order. Both seeds must hold still during the walk, because positions and slots
// change under different ones.
KRArrayRef copyFrontToBackFromPage(const QBSharedMemoryPage* page, bool includeHidden, uint32_t& seedOut) {
  seedOut = 0;
  if (!page || !page->bytes()) return nullptr;
  KRArrayRef result = nullptr;
  for (int attempt = 0; attempt < kAttempts && !result; ++attempt) {
    const uint32_t seed = load32Acquire(page->bytes(), kVisibleApplicationListSeedOffset);
    const uint32_t listSeed = load32Acquire(page->bytes(), kApplicationListSeedOffset);
    if (!page->readable() || !page->applicationInformationUsable()) break;
    const uint32_t count = page->clampedCount();
    // Zero marks a free place, which works because a low half of 0 is rejected before it can be
    // stored.
    uint32_t table[kCapacity] = {};
    uint32_t n = 0, highest = 0;
    bool complete = seed != 0;
    for (uint32_t i = 0; complete && i < count; ++i) {
      SlotValues v;
      const bool read = page->readSlotSummary(i, v) && v.valid();
      const uint32_t low = v.asnLow, flags = v.flags, position = v.position;
      Quaybell::SharedMemory::seedFenceAcquire();
      if (page->locked() || page->header(kVisibleApplicationListSeedOffset) != seed ||
          page->header(kApplicationListSeedOffset) != listSeed || !read || low == 0) {
        complete = false;
        break;
      }
      if (position == 0 || (flags & kFlagDying) || ((flags & kFlagHidden) && !includeHidden)) continue;
      // A position past the table, or one taken twice, is not a consistent order.
      if (position > kCapacity || table[position - 1] != 0) {
        complete = false;
        break;
      }
      table[position - 1] = low;
      ++n;
      highest = std::max(highest, position);
    }
    Quaybell::SharedMemory::seedFenceAcquire();
    const uint32_t seedAfter = page->header(kVisibleApplicationListSeedOffset);
    // Positions are distinct here, so n equals highest only when they run from 1 without a gap: 1,
    // 2, 3 gives 3 and 3, while 1 and 3 gives 2 and 3 and is refused.
    if (complete && seedAfter == seed && !page->locked() && n == highest) {
      QB_LOG_DEBUG(rqeLog(),
                   "%{public}s, creating visible processes array from shared memory psn list with %d items, seed=%d",
                   "_QBCopyApplicationArrayInFrontToBackOrder", highest, seed);
      result = createASNArray(table, highest);
      if (result) seedOut = seed;
    } else {
      QB_LOG_DEBUG(rqeLog(),
                   "%{public}s, visible processes array changed while reading from shared memory.  seedValue was %d "
                   "seedIs=%d unlocked=%d",
                   "_QBCopyApplicationArrayInFrontToBackOrder", seed, seedAfter, page->locked() ? 0 : 1);
    }
  }
  return result;
}

KRArrayRef iterateSharedMemoryForMatches(
    const QBSharedMemoryPage* page, const std::function<bool(const QBSharedMemoryPage*, uint32_t, uint32_t&)>& match) {
  if (!page || !page->bytes()) return nullptr;
  const uint32_t seed = load32Acquire(page->bytes(), kApplicationListSeedOffset);
  if (!page->applicationInformationUsable()) return nullptr;
  const uint32_t count = page->clampedCount();
  uint32_t lows[kCapacity];
  uint32_t n = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // Stops early on a changed seed; the comparison after the loop then turns the answer into
    // null.
    if (page->header(kApplicationListSeedOffset) != seed) break;
    uint32_t low = 0;
    // False from match gives up the whole answer, while true with low left at 0 merely skips this
    // slot.
    if (!match(page, i, low)) return nullptr;
    if (low != 0) lows[n++] = low;
  }
  Quaybell::SharedMemory::seedFenceAcquire();
  if (page->header(kApplicationListSeedOffset) != seed || page->locked()) return nullptr;
  return createASNArray(lows, n);
}

}  // namespace Quaybell::SharedMemory
