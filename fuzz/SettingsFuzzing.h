// Helpers of the settings' fuzz targets: the check that stops at the first
// broken invariant, and input bytes read as a property list.
#pragma once

#include <cstdint>

#include "FuzzCheck.h"
#include "Kelvane/Kelvane.h"
#include "Kelvane/KRPropertyList.h"

// The property list the bytes hold in any format; null when they hold none.
inline kr::Ref<KRPropertyListRef> propertyListOf(const uint8_t* data, size_t size) {
  kr::Ref<KRDataRef> bytes = kr::adopt(KRDataCreate(nullptr, data, KRIndex(size)));
  return kr::adopt(KRPropertyListCreateWithData(nullptr, bytes.get(), kKRPropertyListImmutable, nullptr, nullptr));
}
