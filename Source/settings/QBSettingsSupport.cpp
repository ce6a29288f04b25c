// The settings code's shared helpers.
#include "settings/QBSettingsSupport.h"

#include <cmath>

#include "Quaybell/base/QBErrors.h"

namespace Quaybell::settings {

// Turns loosely typed property-list values into integers and paths, wraps them up again, and
// builds the errors the settings code reports. integerValue takes Booleans and numbers and gives
// no value for anything else, so callers can treat a wrong type as absent. Errors go through
// domainError; statusError only fixes its domain.
std::optional<int64_t> integerValue(KRTypeRef value) noexcept {
  if (!value) return std::nullopt;
  // Booleans have a type ID of their own and would fail the number test below, so they are handled
  // first.
  if (KRGetTypeID(value) == KRBooleanGetTypeID()) return KRBooleanGetValue(static_cast<KRBooleanRef>(value)) ? 1 : 0;
  if (KRGetTypeID(value) != KRNumberGetTypeID()) return std::nullopt;
  KRNumberRef number = static_cast<KRNumberRef>(value);
  if (KRNumberIsFloatType(number)) {
    double d = 0;
    KRNumberGetValue(number, kKRNumberFloat64Type, &d);
    // Casting a double outside the range of int64_t is undefined, so the limits sit just inside it
    // (about 9.22e18); NaN and the infinities are refused too. Otherwise the fraction is cut off:
    // 2.9 gives 2 and -2.9 gives -2.
    if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  int64_t n = 0;
  if (!KRNumberGetValue(number, kKRNumberSInt64Type, &n)) {
    // An unsigned value past INT64_MAX keeps its low bits.
    uint64_t u = 0;
    if (!_KRNumberGetUInt64Value(number, &u)) return std::nullopt;
    // For example, 18446744073709551615 comes out as -1.
    n = static_cast<int64_t>(u);
  }
  return n;
}

kr::Ref<KRNumberRef> makeNumber(int64_t value) {
  return kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &value));
}

KRBooleanRef booleanObject(bool value) noexcept { return value ? kKRBooleanTrue : kKRBooleanFalse; }

std::string pathOf(KRURLRef url) {
  if (!url) return {};
  kr::Ref<KRStringRef> path = kr::adopt(KRURLCopyFileSystemPath(url, kKRURLPOSIXPathStyle));
  return std::string(kr::utf8(path.get()));
}

kr::Ref<KRURLRef> fileURL(const std::string& path, bool isDirectory) {
  kr::Ref<KRStringRef> text = kr::makeString(path);
  return kr::adopt(KRURLCreateWithFileSystemPath(nullptr, text.get(), kKRURLPOSIXPathStyle, isDirectory));
}

kr::Ref<const RZError> domainError(KRStringRef domain, int64_t code, const char* function, int line,
                                   const char* debugDescription) {
  kr::Ref<KRDictionaryRef> info;
  // Without a description info stays null, and the error is made with no user info dictionary.
  if (debugDescription) {
    kr::Ref<KRStringRef> text = kr::makeString(debugDescription);
    const void* keys[] = {RZDebugDescriptionErrorKey};
    const void* values[] = {text.get()};
    info = kr::adopt(KRDictionaryCreate(nullptr, keys, values, 1, &kKRTypeDictionaryKeyCallBacks,
                                        &kKRTypeDictionaryValueCallBacks));
  }
  return makeRZError(domain, code, function, line, info.get());
}

kr::Ref<const RZError> statusError(OSStatus status, const char* function, int line, const char* debugDescription) {
  return domainError(RZOSStatusErrorDomain, status, function, line, debugDescription);
}

}  // namespace Quaybell::settings
