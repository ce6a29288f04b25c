// Version numbers: parsing, ordering, hashing, text and packed forms.
#include "Quaybell/base/QBVersionNumber.h"

#include <cinttypes>
#include <cstdio>

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"

// Turns dotted version text into three 64-bit numbers and back, and compares, hashes and packs
// them. The functions that take a string or a dictionary end in FromCString, and both functions
// that return text use copyStringRepresentation. A version of all zeros doubles as no version: it
// is the answer for null input or text without digits, and its text form is null.
const QBVersionNumber _kQBVersionNumberNull = {0, 0, 0, 0};

namespace Quaybell::VersionNumber {

// Skips to the first digit, then reads up to three numbers separated by dots. "v10.15.7b2" gives
// 10, 15 and 7, ending at the b. An empty component counts as 0, so "10..3" gives 10, 0 and 3.
QBVersionNumber FromCString(const char* text) noexcept {
  QBVersionNumber v = {0, 0, 0, 0};
  if (!text) return v;
  const char* p = text;
  while (*p && (*p < '0' || *p > '9')) ++p;
  uint64_t* components[3] = {&v.major, &v.minor, &v.bugFix};
  for (uint64_t* component : components) {
    uint64_t value = 0;
    for (;; ++p) {
      const char c = *p;
      if (c >= '0' && c <= '9') {
        value = value * 10 + static_cast<uint64_t>(c - '0');
      } else if (c == '.') {
        // The break skips the loop's own ++p, so the dot is stepped over here. Otherwise the next
        // component would start on it and "10.15" would read as 10, 0, 15.
        ++p;
        break;
      } else {
        *component = value;  // the end of the text or another character ends the version
        return v;
      }
    }
    *component = value;
  }
  return v;
}

kr::Ref<KRStringRef> copyStringRepresentation(QBVersionNumber version) {
  if (version.major == 0 && version.minor == 0 && version.bugFix == 0) return nullptr;
  // A 64-bit number has at most 20 digits, so three of them, two dots and the NUL need 63 of these
  // 66 bytes.
  char text[3 * 21 + 3];
  if (version.bugFix != 0)
    snprintf(text, sizeof text, "%" PRIu64 ".%" PRIu64 ".%" PRIu64, version.major, version.minor, version.bugFix);
  else
    snprintf(text, sizeof text, "%" PRIu64 ".%" PRIu64, version.major, version.minor);
  return kr::makeString(text);
}

}  // namespace Quaybell::VersionNumber

QBVersionNumber _QBMakeVersionNumber(uint64_t major, uint64_t minor, uint64_t bugFix) {
  return QBVersionNumber{major, minor, bugFix, 0};
}

QBVersionNumber _QBGetVersionFromString(KRStringRef string) {
  // Strings hold UTF-8 already, so the text is parsed in place.
  return Quaybell::VersionNumber::FromCString(string ? string->cString() : nullptr);
}

QBVersionNumber* _QBVersionNumberMakeWithString(QBVersionNumber* outVersion, KRStringRef string) {
  if (outVersion) *outVersion = _QBGetVersionFromString(string);
  return outVersion;
}

// The first component that differs decides: 10.9.5 is below 10.15.0 because 9 < 15. The fourth
// member is not compared.
KRComparisonResult _QBVersionNumberCompare(QBVersionNumber a, QBVersionNumber b) {
  if (a.major != b.major) return a.major < b.major ? kKRCompareLessThan : kKRCompareGreaterThan;
  if (a.minor != b.minor) return a.minor < b.minor ? kKRCompareLessThan : kKRCompareGreaterThan;
  if (a.bugFix != b.bugFix) return a.bugFix < b.bugFix ? kKRCompareLessThan : kKRCompareGreaterThan;
  return kKRCompareEqualTo;
}

// Equal versions hash alike, but the order of components does not count: 1.2.3 and 3.2.1 both give
// 0.
uint64_t _QBVersionNumberHash(QBVersionNumber version) { return version.major ^ version.minor ^ version.bugFix; }
uint64_t _QBVersionNumberGetMajorComponent(QBVersionNumber version) { return version.major; }
uint64_t _QBVersionNumberGetMinorComponent(QBVersionNumber version) { return version.minor; }
uint64_t _QBVersionNumberGetBugFixComponent(QBVersionNumber version) { return version.bugFix; }

// leak gives the reference up to the caller, who has to release it.
KRStringRef _QBVersionNumberCopyStringRepresentation(QBVersionNumber version) {
  return Quaybell::VersionNumber::copyStringRepresentation(version).leak();
}

// The thread keeps only its latest result, so the returned string is held just until the next call
// on the same thread.
KRStringRef _QBVersionNumberGetStringRepresentation(QBVersionNumber version) {
  thread_local kr::Ref<KRStringRef> last;
  last = Quaybell::VersionNumber::copyStringRepresentation(version);
  return last.get();
}

// Clamping keeps a large component from spilling into its neighbour's bits: a minor of 300 becomes
// 255. 10.15.7 packs to 0x000A0F07.
uint32_t _QBMakeDYLDVersionFromVersionNumber(QBVersionNumber version) {
  const uint64_t major = version.major > 0xFFFF ? 0xFFFF : version.major;
  const uint64_t minor = version.minor > 0xFF ? 0xFF : version.minor;
  const uint64_t bugFix = version.bugFix > 0xFF ? 0xFF : version.bugFix;
  return static_cast<uint32_t>(major << 16 | minor << 8 | bugFix);
}

// Dictionary values are untyped pointers, so the type is checked before the cast; a missing or
// non-string value gives the null version.
QBVersionNumber _QBGetVersionForArchitecture(KRDictionaryRef dictionary, KRStringRef key) {
  if (!dictionary || !key) return _kQBVersionNumberNull;
  const void* value = KRDictionaryGetValue(dictionary, key);
  if (!value || KRGetTypeID(value) != KRStringGetTypeID()) return _kQBVersionNumberNull;
  return _QBGetVersionFromString(static_cast<KRStringRef>(value));
}
