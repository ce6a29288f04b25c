// QBCollectionHelpers.h — the exported one of the collection helpers.
#pragma once

#include "Quaybell/base/QBBase.h"

QB_EXTERN_C_BEGIN

// Appends every key of the dictionary to keys and every value to values (either
// may be NULL; with both NULL nothing happens), in the dictionary's order.
QB_EXPORT void _QBAppendKeysAndValues(KRDictionaryRef dict, KRMutableArrayRef keys, KRMutableArrayRef values);

QB_EXTERN_C_END
