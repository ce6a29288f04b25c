// QBAdvertisingHashes.h — the 7-byte hashes that devices advertise instead
// of the names of user activities, web domains and notifications, their
// kinds, the database lookup strings made from them, and the hashed strings
// an application claims.
//
// Hashed bytes are exactly 7 bytes: the SHA-512 of the string's UTF-8 form
// (1 to 1023 bytes) folded to 7 bytes, byte j the exclusive-or of the digest
// bytes whose index leaves remainder j by 7, with the kind in the top two
// bits of byte 0 (1: 10, 2: 01, 4: 11); kind 2 hashes the lower-cased string.
// Kinds 3 (well-known system activities) and 5 (relay ping and pong) carry
// a small code instead; kind 0 is all zeros. Lookup strings are "ua-", "dns-"
// or "pv-" followed by the 14 lower-case hex digits (kinds 1, 2, 4), or the
// well-known name itself (kinds 3 and 5).
//
// Every function is thread-safe and reports no error: missing values, fewer
// than 7 bytes or strings that cannot be converted give none, kind 0 or -1.
// Hashing allocates only its result.
#pragma once

#include "Kelvane/KRArray.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "Quaybell/base/QBBase.h"

QB_EXTERN_C_BEGIN

typedef enum : uint8_t {
  kQBAdvertisingKindNone = 0,
  kQBAdvertisingKindUserActivityType = 1,
  kQBAdvertisingKindWebDomain = 2,
  kQBAdvertisingKindWellKnownActivity = 3,
  kQBAdvertisingKindNotification = 4,
  kQBAdvertisingKindRelayPingPong = 5,
} QBAdvertisingKind;

// 7 bytes (owned) or NULL. A kind above 5 leaves the fold as it is.
QB_EXPORT KRDataRef _QBCreateHashedBytesForAdvertisingFromString(uint8_t kind, KRStringRef string);
// The kind the bytes carry; 0 for fewer than 7 bytes.
QB_EXPORT uint8_t _QBAdvertisementBytesKind(KRDataRef bytes);
// The lookup string (owned) or NULL.
QB_EXPORT KRStringRef _QBCreateDatabaseLookupStringFromHashedBytesForAdvertising(KRDataRef bytes);
// -1, 0 or 1 comparing the 7 bytes as unsigned big-endian numbers; -1 when
// either is missing or short.
QB_EXPORT int _QBCompareHashedBytesFromAdvertisingStrings(KRDataRef a, KRDataRef b);
// Byte 6 (0 for fewer than 7 bytes).
QB_EXPORT uint8_t _QBDebugAdvertismentValue(KRDataRef bytes);
// The string an activity type is advertised as (owned), or NULL without one.
QB_EXPORT KRStringRef _QBCopyAdvertisementStringForTeamIdentifierAndActivityType(KRAllocatorRef allocator,
                                                                                  KRStringRef teamIdentifier,
                                                                                  KRStringRef activityType);
// The hashed strings and their lookup strings an application claims (owned
// array, in no particular order), or NULL when it claims none.
QB_EXPORT KRArrayRef _QBCopyActivityTypesClaimedHashedAdvertisingStrings(KRStringRef bundleIdentifier,
                                                                         KRStringRef teamIdentifier,
                                                                         KRDictionaryRef infoDictionary,
                                                                         KRDictionaryRef entitlements);
// The approved activity domains of an application; NULL on this platform,
// which has no shared web credentials service.
QB_EXPORT KRArrayRef _QBCopyUserActivityDomainNamesForBundleID(KRStringRef applicationIdentifier);

QB_EXTERN_C_END
