// QBSecuritySupport.h — what the security assessments share: their log and
// the bounded reading of a property-list file.
#pragma once

#include <cstddef>
#include <string>

#include "Kelvane/KRDate.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRURL.h"
#include "Log/Log.h"
#include "settings/QBSettingsSupport.h"

namespace Quaybell::security {

using settings::asArray;
using settings::asData;
using settings::asDictionary;
using settings::asString;
// The value as the handle type when its type ID is the type's, else null.
inline KRNumberRef asNumber(KRTypeRef value) noexcept {
  return value && KRGetTypeID(value) == KRNumberGetTypeID() ? static_cast<KRNumberRef>(value) : nullptr;
}
inline KRDateRef asDate(KRTypeRef value) noexcept {
  return value && KRGetTypeID(value) == KRDateGetTypeID() ? static_cast<KRDateRef>(value) : nullptr;
}
inline KRURLRef asURL(KRTypeRef value) noexcept {
  return value && KRGetTypeID(value) == KRURLGetTypeID() ? static_cast<KRURLRef>(value) : nullptr;
}

// Whether the URL's scheme is "file" (in any case).
bool isFileURL(KRURLRef url);

// The log "com.orvane.quaybell" / "security", made once.
const Log::Handle& securityLog();

// The property list in the regular file at path when it is a dictionary and
// no larger than maxSize bytes; none otherwise (a missing, unreadable or
// malformed file is no error here).
kr::Ref<KRDictionaryRef> readDictionaryFile(const std::string& path, size_t maxSize);

}  // namespace Quaybell::security
