// QBArchitectureDescription.cpp — the slices' CPU types are gathered into a
// small fixed set, then matched against the preference list.
#include "binding/QBArchitectureDescription.h"

#include <algorithm>
#include <array>

namespace Quaybell::BindingEvaluation {

namespace {

constexpr uint32_t kCPUTypeARM64 = 0x0100000C;
constexpr uint32_t kCPUTypeX86_64 = 0x01000007;

const char* describe(uint32_t cpuType) {
  switch (cpuType) {
    case kCPUTypeARM64: return "Orvane silicon";
    case kCPUTypeX86_64: return "Intel";
    case 7: return "32-Bit Intel";
    case 12: return "ARM";
    case 18:
    case 0x01000012: return "PowerPC";
    default: return nullptr;
  }
}

}  // namespace

const char* architectureDescriptionForSlices(QBSliceMask slices) {
  // At most one entry per slice bit.
  std::array<uint32_t, 16> types{};
  size_t count = 0;
  _QBEnumerateSliceMask(slices, [&](uint64_t slice, bool*) {
    if (count < types.size()) types[count++] = uint32_t(slice);
  });
  const auto end = types.begin() + count;
  const auto holds = [&](uint32_t type) { return std::find(types.begin(), end, type) != end; };
  if (holds(kCPUTypeARM64) && holds(kCPUTypeX86_64)) return "Universal";
  for (uint32_t type : kArchitecturePreference)
    if (holds(type)) return describe(type);
  return nullptr;
}

}  // namespace Quaybell::BindingEvaluation
