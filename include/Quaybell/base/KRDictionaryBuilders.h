// KRDictionaryBuilders.h — immutable dictionaries made from a few key/value
// pairs given as arguments.
//
// Each returns a new immutable dictionary (owned; default allocator, keys and
// values retained) holding, in argument order, the pairs whose key and value
// are both non-null; NULL when no pair qualifies. The overloads are C++
// functions, hence outside the C linkage block.
#pragma once

#include "Quaybell/base/QBBase.h"

QB_EXPORT KRDictionaryRef KRDictionaryCreateWithItems(KRTypeRef key1, KRTypeRef value1, KRTypeRef key2,
                                                      KRTypeRef value2);
QB_EXPORT KRDictionaryRef KRDictionaryCreateWithItems(KRTypeRef key1, KRTypeRef value1, KRTypeRef key2,
                                                      KRTypeRef value2, KRTypeRef key3, KRTypeRef value3);
QB_EXPORT KRDictionaryRef KRDictionaryCreateWithItems(KRTypeRef key1, KRTypeRef value1, KRTypeRef key2,
                                                      KRTypeRef value2, KRTypeRef key3, KRTypeRef value3,
                                                      KRTypeRef key4, KRTypeRef value4);
