// QBSettingsSupport.h — small helpers the settings code shares: typed
// looks at property-list values, numbers, paths of file URLs, and the
// OSStatus-domain errors with a debug description that the settings'
// operations report.
//
// Every helper keeps no state and may be called from any thread; a look of
// the wrong type answers null (a value of the wrong class counts as absent).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Ostrabase/RZError.h"

namespace Quaybell::settings {

// The value as the handle type when its type ID is the type's, else null.
inline KRStringRef asString(KRTypeRef value) noexcept {
  return value && KRGetTypeID(value) == KRStringGetTypeID() ? static_cast<KRStringRef>(value) : nullptr;
}
inline KRDictionaryRef asDictionary(KRTypeRef value) noexcept {
  return value && KRGetTypeID(value) == KRDictionaryGetTypeID() ? static_cast<KRDictionaryRef>(value) : nullptr;
}
inline KRArrayRef asArray(KRTypeRef value) noexcept {
  return value && KRGetTypeID(value) == KRArrayGetTypeID() ? static_cast<KRArrayRef>(value) : nullptr;
}
inline KRDataRef asData(KRTypeRef value) noexcept {
  return value && KRGetTypeID(value) == KRDataGetTypeID() ? static_cast<KRDataRef>(value) : nullptr;
}
// A number or a Boolean (the object library's one number class).
inline bool isNumber(KRTypeRef value) noexcept {
  return value && (KRGetTypeID(value) == KRNumberGetTypeID() || KRGetTypeID(value) == KRBooleanGetTypeID());
}
// Any value as a property list of Kelvane's readers and writers.
inline KRPropertyListRef asPropertyList(KRTypeRef value) noexcept { return static_cast<KRPropertyListRef>(value); }
// Any value as an argument or reply argument of a remote call.
inline kr::Ref<const kr::Object> argument(KRTypeRef value) {
  return kr::Ref<const kr::Object>(static_cast<const kr::Object*>(value));
}
// A number's integer value (a Boolean 0 or 1; a double truncated); none for
// anything else.
std::optional<int64_t> integerValue(KRTypeRef value) noexcept;

kr::Ref<KRNumberRef> makeNumber(int64_t value);
// The Boolean object of the value.
KRBooleanRef booleanObject(bool value) noexcept;

// The file-system path of a URL; empty for null.
std::string pathOf(KRURLRef url);
// A file URL of a path (a directory URL when asked).
kr::Ref<KRURLRef> fileURL(const std::string& path, bool isDirectory = false);

// A new error of the OSStatus domain with the debug description (none when
// null), made by _QBMakeRZErrorImpl for the function and line.
kr::Ref<const RZError> statusError(OSStatus status, const char* function, int line,
                                   const char* debugDescription = nullptr);
// The same in another domain.
kr::Ref<const RZError> domainError(KRStringRef domain, int64_t code, const char* function, int line,
                                   const char* debugDescription = nullptr);

}  // namespace Quaybell::settings

// The calling function's name and line go into the error.
#define QB_SETTINGS_ERROR(status, ...) \
  ::Quaybell::settings::statusError((status), __PRETTY_FUNCTION__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
