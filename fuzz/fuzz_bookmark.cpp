// The bookmark reader: any bytes, as bookmark data from outside. Reading the
// recorded values, describing and comparing must never crash, and data that
// the reader accepts must compare as the same item (or undecided) with itself.
#include "Kelvane/KRArray.h"
#include "Kelvane/KRBookmark.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURLResources.h"

#include <array>
#include <cstddef>
#include <cstdint>

#include "FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kr::Ref<KRDataRef> bookmark = kr::adopt(KRDataCreate(nullptr, data, KRIndex(size)));
  kr::Ref<KRStringRef> description = kr::adopt(_KRURLBookmarkCopyDescription(bookmark));
  std::array<const void*, 6> keys = {kKRURLPathKey,          kKRURLNameKey,   _kKRURLFileIDKey,
                                     kKRURLCreationDateKey, _kKRURLVolumeIDKey, kKRURLVolumeUUIDStringKey};
  kr::Ref<KRArrayRef> keyArray = kr::adopt(KRArrayCreate(nullptr, keys.data(), KRIndex(keys.size()), &kKRTypeArrayCallBacks));
  kr::Ref<KRDictionaryRef> values =
      kr::adopt(KRURLCreateResourcePropertiesForKeysFromBookmarkData(nullptr, keyArray, bookmark));
  check((description != nullptr) == (values != nullptr));
  kr::Ref<KRTypeRef> path = kr::adopt(KRURLCreateResourcePropertyForKeyFromBookmarkData(nullptr, kKRURLPathKey, bookmark));
  KRURLBookmarkComparisonResult self = _KRURLBookmarkDataCompare(bookmark, bookmark);
  if (path && KRGetTypeID(path) == KRStringGetTypeID() && kr::utf8(static_cast<KRStringRef>(path.get())).starts_with("/"))
    check(self != kKRURLBookmarkComparisonDifferent);
  return 0;
}
