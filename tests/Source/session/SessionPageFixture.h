// SessionPageFixture.h — pages written the way the session daemon writes
// them, for the session tests.
#pragma once

#include "Quaybell/session/QBSharedMemory.h"

#include <cstdint>
#include <vector>

#include "Kelvane/KRArray.h"
#include "Quaybell/base/QBASN.h"

namespace sessiontest {

// An owned page reference, released at scope end.
struct PageRef {
  QBSharedMemoryRef ref = nullptr;
  explicit PageRef(QBSharedMemoryRef r) : ref(r) {}
  PageRef(const PageRef&) = delete;
  PageRef& operator=(const PageRef&) = delete;
  ~PageRef() {
    if (ref) KRRelease(ref);
  }
  QBSharedMemoryRef get() const { return ref; }
  uint8_t* bytes() const { return static_cast<uint8_t*>(_QBSharedMemoryGetPagePtr(ref)); }
};

// Puts an application in slot index inside a write, raising the count to
// cover it and bumping the application-list seed (and the visible one when it
// has a position).
inline void addApplication(QBSharedMemoryRef page, uint32_t index, uint32_t low, uint32_t flags, uint16_t position,
                           int32_t pid, uint32_t seed = 7, uint64_t bundleHash = 0x1234) {
  _QBSharedMemoryLock(page);
  _QBSharedMemorySetIndexedApplicationInformation(page, index, low, seed, flags, position, static_cast<uint32_t>(pid),
                                                  11, bundleHash, 1, 2, 3, 4, 5);
  if (_QBSharedMemoryGetApplicationListCount(page) <= index) _QBSharedMemorySetApplicationListCount(page, index + 1);
  _QBSharedMemoryBumpApplicationListSeed(page);
  if (position) _QBSharedMemoryBumpVisibleApplicationListSeed(page);
  _QBSharedMemoryUnlock(page);
}

// The low halves of an array of serial numbers, in order.
inline std::vector<uint32_t> lowsOf(KRArrayRef array) {
  std::vector<uint32_t> lows;
  for (KRIndex i = 0; array && i < KRArrayGetCount(array); ++i) {
    uint32_t low = 0;
    _QBASNExtractHighAndLowParts(KRArrayGetValueAtIndex(array, i), nullptr, &low);
    lows.push_back(low);
  }
  return lows;
}

}  // namespace sessiontest
