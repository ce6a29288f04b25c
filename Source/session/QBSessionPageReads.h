// QBSessionPageReads.h — answers computed from a session's shared memory page
// alone: the walks over its slots behind the meta information, the running
// lists and the matching of applications.
//
// Every walk reads the list seed it depends on before it starts and compares
// it again after each slot; a locked page, a slot that cannot be read
// consistently or a changed seed makes the whole answer void (the caller then
// retries or asks the session daemon). Nothing here waits or locks.
#pragma once

#include "session/QBSharedMemoryPage.h"

#include "Kelvane/KRArray.h"

#include <cstdint>
#include <functional>

namespace Quaybell::SharedMemory {

// A walk over slots 0 to count - 1 (count clamped to 810) in the way of the
// meta information: valid goes in true (a false one walks nothing) and comes
// out false when the walk tore; visit sees each slot while the walk is valid.
// withPosition reads the front-to-back position, which also ties the walk to
// the visible-application-list seed.
template <class Visit>
void walkSlots(const QBSharedMemoryPage* page, bool withPosition, bool& valid, Visit&& visit) {
  if (!page || !page->bytes() || !valid) return;
  const uint32_t seed = load32Acquire(page->bytes(), kApplicationListSeedOffset);
  const uint32_t visibleSeed = load32Acquire(page->bytes(), kVisibleApplicationListSeedOffset);
  if (!page->readable()) {
    valid = page->clampedCount() == 0;
    return;
  }
  const uint32_t count = page->clampedCount();
  for (uint32_t i = 0; i < count && valid; ++i) {
    // A slot read consistently, valid, under unchanged seeds (the visible
    // one too when the position counts).
    SlotValues v;
    valid = page->readSlotSummary(i, v) && v.valid();
    if (valid) {
      Quaybell::SharedMemory::seedFenceAcquire();
      valid = page->header(kApplicationListSeedOffset) == seed &&
              (!withPosition || page->header(kVisibleApplicationListSeedOffset) == visibleSeed);
    }
    if (valid) visit(v);
  }
}

// An immutable array of the serial numbers (0, low) of the n low halves;
// null when one cannot be made.
KRArrayRef createASNArray(const uint32_t* lows, uint32_t n);

// The running applications in slot order, (0, low) each: dying slots left
// out, and those that the automatic termination of idle applications ended
// unless includeNonRunning. At most 3 attempts; null when none read a
// consistent page (locked, changed, a count above 810 or a seed of 0).
// seed receives the application-list seed the answer was read under.
KRArrayRef copyApplicationListFromPage(const QBSharedMemoryPage* page, bool includeNonRunning, uint32_t& seed);

// The applications that have a front-to-back position, frontmost first
// (hidden ones only with includeHidden). Null when the positions repeat or
// leave a gap, or no attempt read a consistent page; seed receives the
// visible-application-list seed.
KRArrayRef copyFrontToBackFromPage(const QBSharedMemoryPage* page, bool includeHidden, uint32_t& seed);

// The slots for which match(index, low) sets a nonzero low half, as serial
// numbers (0, low) in slot order; null when the page is not usable, the
// block answers false or the application-list seed changed.
KRArrayRef iterateSharedMemoryForMatches(const QBSharedMemoryPage* page,
                                         const std::function<bool(const QBSharedMemoryPage*, uint32_t, uint32_t&)>& match);

}  // namespace Quaybell::SharedMemory
