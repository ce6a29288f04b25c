// KRValueReaders.h — the engine's readers of values from dictionaries: the
// exported ones (Quaybell/base/KRValueReaders.h) and two more for engine code.
#pragma once

#include "Quaybell/base/KRValueReaders.h"

// The value when it is a dictionary, else NULL. A value of another type is
// reported on standard error as "GetKRDictionaryRef, i is not the right
// type", and a NULL value, unless allowNull, as "GetKRDictionaryRef, i is
// NULL". (The value is never handed on under the wrong type.)
KRDictionaryRef GetKRDictionaryRef(KRTypeRef value, bool allowNull);

// The dictionary's value for the key when it is a Boolean; defaultValue for
// anything else or no value.
bool GetBoolValueForKey(KRDictionaryRef dict, KRTypeRef key, bool defaultValue);

// Whether the value is an array whose every element is a string (an empty
// array is one).
bool IsKRArrayOfStrings(KRTypeRef value);
