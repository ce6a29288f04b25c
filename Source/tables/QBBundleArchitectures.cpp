// The ordering of CPU types, the architecture names of slices and the
// architectures of a bundle.
#include "tables/QBBundleArchitectures.h"

#include <algorithm>
#include <vector>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRString.h"
#include "Quaybell/base/QBPlatformQueries.h"
#include "tables/QBPlistHint.h"
#include "tables/QBUnitLayout.h"

namespace Quaybell {

// Turns CPU slices into architecture names and lists a bundle's architectures in order of
// preference. The bundle lookup fetches the unit's data and any priority list from its info
// dictionary, then passes both on. A priority list is returned as it stands; otherwise the slice
// mask is expanded, sorted by CPU type score and named. A slice packs the CPU type in its low 32
// bits and the subtype above, of which the top byte is masked off before matching.
std::string_view architectureNameForSlice(uint64_t sliceValue) noexcept {
  const int32_t type = static_cast<int32_t>(static_cast<uint32_t>(sliceValue));
  const uint32_t subtype = static_cast<uint32_t>(sliceValue >> 32) & 0xFFFFFF;
  switch (type) {
    case kQBCPUTypeX86_64:
      return "x86_64";
    case kQBCPUTypeARM64:
      return "arm64";
    case kCPUTypePPC64:
      return "ppc64";
    case kQBCPUTypeX86:
      return "i386";
    case kCPUTypePPC:
      return "ppc";
    case kQBCPUTypeARM:
      switch (subtype) {
        case 6:
          return "armv6";
        case 9:
          return "armv7";
        case 10:
          return "armv7f";
        case 11:
          return "armv7s";
        case 12:
          return "armv7k";
        case 15:
          return "armv7m";
        case 16:
          return "armv7em";
        default:
          return {};
      }
    default:
      return {};
  }
}

kr::Ref<KRArrayRef> copyArchitectures(KRArrayRef priorityList, std::span<const uint64_t> slices) {
  if (priorityList) return kr::Ref<KRArrayRef>(priorityList);
  std::vector<uint64_t> sorted(slices.begin(), slices.end());
  // Only the CPU type is scored, so armv7 and armv7s tie at 6 and stability keeps their incoming
  // order. Slices x86_64, i386, arm64 score 2, 3, 1 and come out as arm64, x86_64, i386.
  std::stable_sort(sorted.begin(), sorted.end(), [](uint64_t a, uint64_t b) {
    return _QBScoreCPUType(static_cast<int32_t>(static_cast<uint32_t>(a))) <
           _QBScoreCPUType(static_cast<int32_t>(static_cast<uint32_t>(b)));
  });
  kr::Ref<KRMutableArrayRef> names = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  for (uint64_t slice : sorted) {
    const std::string_view name = architectureNameForSlice(slice);
    // If no slice has a name, the result is an empty array, not null.
    if (!name.empty()) KRArrayAppendValue(names, kr::makeString(name).get());
  }
  return kr::Ref<KRArrayRef>(names.get());
}

std::string_view architectureNameForCPUType(int32_t type) noexcept {
  switch (type) {
    case kQBCPUTypeARM64:
      return "arm64";
    case kQBCPUTypeX86_64:
      return "x86_64";
    case kQBCPUTypeARM:
      return "armv7";
    default:
      return {};
  }
}

}  // namespace Quaybell

KRStringRef _QBGetCPUArchitecture(void) {
  // Computed on the first call and kept for the life of the process, including a null result for
  // an unnamed type.
  static const KRStringRef name = [] {
    const std::string_view text = Quaybell::architectureNameForCPUType(_QBGetCPUType());
    return text.empty() ? nullptr : kr::constantString(std::string(text).c_str());
  }();
  return name;
}

uint32_t _QBScoreCPUType(int32_t type) {
  switch (type) {
    case kQBCPUTypeARM64:
      return 1;
    case kQBCPUTypeX86_64:
      return 2;
    case kQBCPUTypeX86:
      return 3;
    case Quaybell::kCPUTypePPC64:
      return 4;
    case Quaybell::kCPUTypePPC:
      return 5;
    case kQBCPUTypeARM:
      return 6;
    default:
      // The largest unsigned value, so unknown types sort after all scored ones.
      return 0xFFFFFFFFu;
  }
}

KRArrayRef _QBBundleCopyArchitectures_Common(const QBBundleData* data, KRArrayRef priorityList) {
  // Retained so that the caller owns one reference on this path too, as with the new array below.
  // The list wins even when data is null.
  if (priorityList) return KRArrayRef(KRRetain(priorityList));
  if (!data) return nullptr;
  uint64_t slices[16];
  size_t count = 0;
  _QBEnumerateSliceMask(data->base._sliceMask, [&](uint64_t slice, bool*) { slices[count++] = slice; });
  return Quaybell::copyArchitectures(nullptr, std::span<const uint64_t>(slices, count)).leak();
}

KRArrayRef _QBBundleCopyArchitecturesAvailable(_QBDatabase* db, QBBundleID unit) {
  if (!db || !unit) return nullptr;
  const QBBundleData* data = Quaybell::unitData<QBBundleData>(db, db->schema()->bundleTable, unit);
  if (!data) return nullptr;
  kr::Ref<KRTypeRef> priority;
  if (data->_plistContentFlags & kQBPlistContentHasExecutableArchitectures)
    priority = _QBPlistGetValueForKey(db, data->base.infoDictionary, KRSTR("QBArchitecturePriority"));
  // A value of another type is ignored and the slice mask decides instead.
  const bool isList = priority && KRGetTypeID(priority.get()) == KRArrayGetTypeID();
  return _QBBundleCopyArchitectures_Common(data, isList ? static_cast<KRArrayRef>(priority.get()) : nullptr);
}
