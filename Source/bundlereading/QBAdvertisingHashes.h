// QBAdvertisingHashes.h — the engine's side of advertising hashes.
#pragma once

#include "Kelvane/KRSet.h"
#include "Quaybell/bundlereading/QBAdvertisingHashes.h"

namespace Quaybell::Advertising {

// Hashes the string with the kind and, when it has a lookup string, adds both
// the string and the lookup string to the set.
void appendStringAndHashedBytesOfType(KRMutableSetRef set, uint8_t kind, KRStringRef string);
// The prefix followed by the 7 bytes in lower-case hex.
kr::Ref<KRStringRef> createDatabaseStringFromHashedBytes(const char* prefix, const uint8_t* bytes);

}  // namespace Quaybell::Advertising
