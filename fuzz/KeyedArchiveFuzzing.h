// KeyedArchiveFuzzing.h — the common first step of the fuzz targets that
// decode a keyed archive from another process: the log silenced once, then
// the input decoded as one object of the expected class (null when it is
// not one).
#pragma once

#include "Kelvane/KRData.h"
#include "Log/Log.h"
#include "Ostrabase/RZKeyedUnarchiver.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace fuzzing {

inline kr::Ref<const kr::Object> unarchiveQuietly(const RZClass* cls, const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    Log::setThreshold(std::nullopt);
    return true;
  }();
  (void)quiet;
  kr::Ref<KRDataRef> bytes = kr::adopt(KRDataCreate(nullptr, data, static_cast<KRIndex>(size)));
  return RZKeyedUnarchiver::unarchivedObjectOfClass(cls, bytes, nullptr);
}

}  // namespace fuzzing
