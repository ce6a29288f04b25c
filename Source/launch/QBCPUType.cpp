// The ordering of CPU types and the architecture names of slices.
#include "launch/QBCPUType.h"

#include <algorithm>
#include <vector>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRString.h"
#include "Quaybell/base/QBPlatformQueries.h"
#include "settings/QBLaunchServices.h"

namespace Quaybell {

// Translates CPU types into architecture names and ranks them for choosing among slices. A slice
// value carries the CPU type in its low 32 bits and the subtype above; the subtype's top 8 bits
// are masked off, so an upper half of 0x80000009 reads as 9. copyArchitectures sorts by
// _QBScoreCPUType and then names each slice, while _QBGetCPUArchitecture names the machine itself
// and is installed as a hook for the settings code when this object is initialised.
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
  // Only the CPU type is scored, so 32-bit ARM slices tie and keep their given order. An x86-64
  // slice (2) followed by an ARM64 slice (1) comes out as arm64, x86_64.
  std::stable_sort(sorted.begin(), sorted.end(), [](uint64_t a, uint64_t b) {
    return _QBScoreCPUType(static_cast<int32_t>(static_cast<uint32_t>(a))) <
           _QBScoreCPUType(static_cast<int32_t>(static_cast<uint32_t>(b)));
  });
  kr::Ref<KRMutableArrayRef> names = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  for (uint64_t slice : sorted) {
    const std::string_view name = architectureNameForSlice(slice);
    if (!name.empty()) KRArrayAppendValue(names, kr::makeString(name).get());
  }
  return kr::Ref<KRArrayRef>(names.get());
}

// No subtype is available here, so 32-bit ARM is always "armv7".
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

namespace {

// The settings read the machine's architecture through their contract.
struct InstallLaunchServices {
  InstallLaunchServices() {
    // Starts from the installed table and replaces one entry, so hooks set by others survive.
    LaunchServices bodies = Hooks<LaunchServices>::get();
    bodies._QBGetCPUArchitecture = &::_QBGetCPUArchitecture;
    Hooks<LaunchServices>::install(bodies);
  }
} gInstallLaunchServices;

}  // namespace

}  // namespace Quaybell

// Computed once; null for a type without a name.
KRStringRef _QBGetCPUArchitecture(void) {
  static const KRStringRef name = [] {
    const std::string_view text = Quaybell::architectureNameForCPUType(_QBGetCPUType());
    return text.empty() ? nullptr : kr::constantString(std::string(text).c_str());
  }();
  return name;
}

// A lower score is preferred. Unknown types get the largest unsigned value and sort last.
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
      return 0xFFFFFFFFu;
  }
}
