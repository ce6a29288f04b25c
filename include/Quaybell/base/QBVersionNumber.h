// QBVersionNumber.h — the one value type of every version Quaybell reads,
// records or compares: three unsigned 64-bit components and a reserved word.
//
// - A plain value: passed and returned by value, copied freely, owns nothing,
//   needs no locking. The reserved word is 0 in every value made here and
//   takes no part in comparison or hashing.
// - _kQBVersionNumberNull (all zeros) means "no version"; every failed parse
//   gives it.
// - Parsing, comparing, hashing and packing allocate nothing and take time
//   proportional to the text (parsing) or constant time (the rest).
// - The running system's versions are read once per process and kept.
#pragma once

#include "Quaybell/base/QBBase.h"

QB_EXTERN_C_BEGIN

typedef struct QBVersionNumber {
  uint64_t major;
  uint64_t minor;
  uint64_t bugFix;
  uint64_t reserved;
} QBVersionNumber;

QB_EXPORT extern const QBVersionNumber _kQBVersionNumberNull;

QB_EXPORT QBVersionNumber _QBMakeVersionNumber(uint64_t major, uint64_t minor, uint64_t bugFix);
// The version in the string's text (NULL gives all zeros); see FromCString.
QB_EXPORT QBVersionNumber _QBGetVersionFromString(KRStringRef string);
// Fills *outVersion as _QBGetVersionFromString does and returns outVersion.
QB_EXPORT QBVersionNumber* _QBVersionNumberMakeWithString(QBVersionNumber* outVersion, KRStringRef string);
// Major, then minor, then bug-fix, as unsigned numbers.
QB_EXPORT KRComparisonResult _QBVersionNumberCompare(QBVersionNumber a, QBVersionNumber b);
// major XOR minor XOR bug-fix.
QB_EXPORT uint64_t _QBVersionNumberHash(QBVersionNumber version);
QB_EXPORT uint64_t _QBVersionNumberGetMajorComponent(QBVersionNumber version);
QB_EXPORT uint64_t _QBVersionNumberGetMinorComponent(QBVersionNumber version);
QB_EXPORT uint64_t _QBVersionNumberGetBugFixComponent(QBVersionNumber version);
// "major.minor", with ".bugFix" when bug-fix is not 0; NULL for 0.0.0. The
// Copy form is owned; the Get form is borrowed, valid until the calling
// thread's next call of it.
QB_EXPORT KRStringRef _QBVersionNumberCopyStringRepresentation(QBVersionNumber version);
QB_EXPORT KRStringRef _QBVersionNumberGetStringRepresentation(QBVersionNumber version);
// The packed loader form: major (at most 0xFFFF) << 16 | minor (at most 0xFF)
// << 8 | bug-fix (at most 0xFF).
QB_EXPORT uint32_t _QBMakeDYLDVersionFromVersionNumber(QBVersionNumber version);
// The version in the dictionary's string value for key; all zeros for any
// other value or none.
QB_EXPORT QBVersionNumber _QBGetVersionForArchitecture(KRDictionaryRef dictionary, KRStringRef key);

// The running system's versions, read once per process from
// <platform root>/System/Library/CoreServices/SystemVersion.plist when it
// exists, else from /etc/os-release. Each fills the out-parameter and
// returns it.
QB_EXPORT QBVersionNumber* _QBVersionNumberGetCurrentSystemVersion(QBVersionNumber* outVersion);
QB_EXPORT QBVersionNumber* _QBGetCurrentSystemVersion(QBVersionNumber* outVersion);
// The compatibility version for handheld apps on the desktop; all zeros on
// this platform, whose process information does not report one.
QB_EXPORT QBVersionNumber* _QBGetCurrentSystemWENOSSupportVersion(QBVersionNumber* outVersion);
// The build version (borrowed, kept for the life of the process), or NULL.
QB_EXPORT KRStringRef _QBGetCurrentSystemBuildVersionString(void);

QB_EXTERN_C_END

namespace Quaybell::VersionNumber {

// Skips everything before the first decimal digit, then reads up to three
// components separated by "."; the end of the text ends the version, any
// other character ends it after storing the component read so far. Digits
// accumulate with unsigned 64-bit wrap-around. Null gives all zeros.
QBVersionNumber FromCString(const char* text) noexcept;
// The text form (see _QBVersionNumberCopyStringRepresentation), or null.
kr::Ref<KRStringRef> copyStringRepresentation(QBVersionNumber version);

}  // namespace Quaybell::VersionNumber
