// QBContextErrors.h — the errors of database access, made the one way every
// error is made (QBErrors.h) under the function name the system reports.
#pragma once

#include "Kelvane/KRDictionary.h"
#include "Ostrabase/RZError.h"
#include "Ostrabase/RZPOSIXError.h"
#include "Quaybell/base/KRDictionaryBuilders.h"
#include "Quaybell/base/QBErrors.h"
#include "base/QBErrors.h"

#include <string_view>

namespace Quaybell::Database {

// An error of `domain` and `code` whose user info holds the debug
// description (none when empty), reported as made by `function`.
inline kr::Ref<const RZError> makeError(RZErrorDomain domain, int64_t code, const char* function,
                                        std::string_view debugDescription = {}) {
  return makeRZErrorWithDebugDescription(domain, code, function, 0, debugDescription);
}

// POSIX 36 "Database not availabile yet" (the system's own text): what a
// caller that must not wait hears while the daemon seeds.
inline kr::Ref<const RZError> databaseNotAvailableYetError(const char* function) {
  return makeError(RZPOSIXErrorDomain, kRZPOSIXErrorEINPROGRESS, function, "Database not availabile yet");
}

inline bool errorIs(const RZError* error, RZErrorDomain domain, int64_t code) {
  return error && error->code() == code && KREqual(error->domain(), domain);
}

}  // namespace Quaybell::Database
