// QBPlistHint.h — reading single values out of stored property-list data
// without decoding the whole dictionary, and the plist hint (_QBPlistHint)
// that remembers a datum's top-level keys, the values read and, once needed,
// the complete dictionary.
//
// A hint is not thread-safe by itself: its owner serialises every call that
// touches it. Calls without a hint share nothing.
#pragma once

#include "Quaybell/base/QBBase.h"

class _QBPlistHint;

QB_EXTERN_C_BEGIN

// A new hint (owned), or NULL when the data's top-level keys cannot be read.
QB_EXPORT _QBPlistHint* _QBPlistDataGetHint(KRDataRef data);
QB_EXPORT _QBPlistHint* _QBPlistHintCopy(const _QBPlistHint* hint);
// A new dictionary from requested key to value for the keys the data holds
// (owned); the hint may be NULL.
QB_EXPORT KRDictionaryRef _QBPlistDataGetValuesForKeys(KRDataRef data, KRSetRef keys, _QBPlistHint* hint);
// One value (owned), or NULL.
QB_EXPORT KRTypeRef _QBPlistDataGetValueForKey(KRDataRef data, KRStringRef key, _QBPlistHint* hint);

QB_EXTERN_C_END
