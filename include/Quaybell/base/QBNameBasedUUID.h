// QBNameBasedUUID.h — UUIDs derived from data alone (no namespace), so that
// the same bytes always name the same UUID in every process and run.
//
// The digest of the data gives the UUID's 16 bytes (the first 16 of longer
// digests); byte 6 keeps its low half and takes the version in its high half,
// byte 8 keeps its low six bits and takes the RFC 4122 variant (binary 10) in
// its two high bits. Thread-safe; keeps no state.
#pragma once

#include "Quaybell/base/QBBase.h"

QB_EXTERN_C_BEGIN

typedef uint32_t QBUUIDDigestType;
enum : QBUUIDDigestType {
  kQBUUIDDigestSHA256 = 0,  // version 5
  kQBUUIDDigestSHA1 = 1,    // version 5
  kQBUUIDDigestMD5 = 2,     // version 3
};

// A new UUID of 16 zero bytes (owned).
QB_EXPORT KRUUIDRef _QB_nullUUID(void);
// A new UUID (owned) from the data's bytes: the null UUID for NULL or empty
// data; NULL for a digest type outside the three above.
QB_EXPORT KRUUIDRef _QB_UUIDWithData(KRDataRef data, QBUUIDDigestType digestType);

QB_EXTERN_C_END
