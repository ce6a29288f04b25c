// QBSliceInfo.h — the engine's side of slices: the rules behind the exported
// functions, with the machine's facts as arguments so that they can be
// checked for every kind of machine.
#pragma once

#include <string_view>

#include "Quaybell/base/QBSliceInfo.h"

namespace Quaybell {

// CPU types that slices can name beyond the exported ones.
inline constexpr int32_t kCPUTypePPC = 18;
inline constexpr int32_t kCPUTypePPC64 = 0x01000012;

inline constexpr uint64_t makeSliceValue(int32_t type, int32_t subtype) noexcept {
  return static_cast<uint64_t>(static_cast<uint32_t>(type)) | static_cast<uint64_t>(static_cast<uint32_t>(subtype))
                                                                  << 32;
}

struct MachineFacts {
  int32_t cpuType;            // _QBGetCPUType
  bool translationAvailable;  // _QB_yix_is_translation_available
  bool supportsHaswell;       // _QBPlatformSupportsHaswell
};

// The runnable rule of _QBIsCPUTypeSubtypeRunnable on a machine of those facts.
bool isCPUTypeSubtypeRunnable(const MachineFacts& machine, int32_t type, int32_t subtype) noexcept;

// The product name of a CLASSIC_SUFFIX value (null: unset): "brannow" or
// "quistel" when the value begins with that word, otherwise empty.
std::string_view productNameForClassicSuffix(const char* value) noexcept;
// "~" and the product name, a product "tarrel" counting as "brannow".
std::string productNameSuffix(std::string_view productName);

}  // namespace Quaybell
