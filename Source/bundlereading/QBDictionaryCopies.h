// QBDictionaryCopies.h — deep property-list copies of dictionaries and two
// typed dictionary readers.
//
// Guarantees: a deep copy shares no container with its source (every array
// and dictionary is a new mutable one); an entry whose key or value is not a
// property list is left out of the copy. The readers never answer a value of
// another type.
#pragma once

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"

// A new mutable dictionary whose entries are deep copies, with mutable
// containers, of the entries of the dictionary (none for none).
kr::Ref<KRMutableDictionaryRef> dictionaryCreateDeepPropertyListCopy(KRAllocatorRef allocator, KRDictionaryRef dictionary);
// That copy with the default allocator; none for none. A copy that cannot be
// made stops the process ("Failed to create mutable copy of dictionary,
// cannot safely proceed, aborting").
kr::Ref<KRMutableDictionaryRef> copyDeepMutableDictionary(KRDictionaryRef dictionary);

// The value for the key when it is a number (borrowed); none otherwise, also
// for no dictionary or no key.
KRNumberRef KRDictionaryGetValueAsNumber(KRDictionaryRef dictionary, KRTypeRef key);
// The value for the key when its type is the given one (borrowed); none
// otherwise.
KRTypeRef ZKRDictionaryGetValueOfType(KRDictionaryRef dictionary, KRTypeRef key, KRTypeID type);
