// QBSharedMemoryCanonical.cpp — the low half that names a serial number's
// slot in a page.
#include "session/QBSharedMemoryPage.h"
#include "session/QBSessionASNInternal.h"

namespace Quaybell::SharedMemory {

namespace {

// This process's canonical low half, 0 while it has none.
uint32_t ourCanonicalLow() noexcept { return DoWeHaveACanonicalPSNForOurProcess() ? GetOurCanonicalPSNLowHalf() : 0; }

}  // namespace

uint32_t ConvertToCanonicalASNLow(const QBSharedMemoryPage* page, KRTypeRef asn) noexcept {
  uint32_t high = 0, low = 0;
  if (!page || !page->bytes() || !_QBASNExtractHighAndLowParts(asn, &high, &low)) return 0;
  if (high == 0) {
    if (low == 2) return ourCanonicalLow();
    if (low == 1) return page->header(kSystemProcessLowOffset);
    return low;
  }
  if (high != 1 || low == 0) return 0;
  const uint32_t count = page->clampedCount();
  for (uint32_t index = count; index-- > 0;) {
    uint32_t slotLow = 0, flags = 0;
    int32_t pid = 0;
    if (_QBSharedMemoryGetIndexedApplicationInformation(page->ref(), index, &slotLow, nullptr, &flags, nullptr, &pid,
                                                        nullptr) &&
        static_cast<uint32_t>(pid) == low && !(flags & kFlagDying))
      return slotLow;
  }
  return 0;
}

}  // namespace Quaybell::SharedMemory
