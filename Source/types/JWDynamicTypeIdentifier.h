// JWDynamicTypeIdentifier.h — the engine's side of dynamic identifiers: the
// block form of the payload reader, over the identifier's UTF-8 bytes
// in place.
#pragma once

#include "Quaybell/types/JWDynamicTypeIdentifier.h"

namespace Quaybell::Types {

// block(kind, key, key length, value index, value, value length, stop) for
// each value of the sections of the kind (0 any) and, when key is given, of
// that expanded key; true when the block stopped the walk. Allocates nothing
// for identifiers of up to 240 bytes.
using DynamicValuesBlock = VXBlock<void(uint32_t kind, const char* key, uint32_t keyLength, uint32_t valueIndex,
                                        const char* value, uint32_t valueLength, bool* stop)>;
bool dynamicValuesSearch(KRStringRef identifier, uint32_t kind, const char* key, uint32_t keyLength,
                         DynamicValuesBlock block);

}  // namespace Quaybell::Types
