// KRValueReaders.h — tolerant readers of Boolean and integer values from
// core objects of whatever type a property list or a caller hands over.
//
// The readers never fail: a value of a type they do not understand gives the
// default (or false). They keep no state and may be called from any thread.
#pragma once

#include "Quaybell/base/QBBase.h"

QB_EXTERN_C_BEGIN

// The value as a Boolean, with default for NULL:
// - a Boolean: its value;
// - a string: true for "Yes" or "True" in any case, otherwise whether its
//   integer value (KRStringGetIntValue) is not 0;
// - a number: true when it converts without loss to a signed 32-bit integer
//   that is not 0, otherwise false;
// - anything else: default (and an error is logged on the "rqe" log).
QB_EXPORT Boolean KRBetterGetBooleanValue(KRTypeRef value, Boolean defaultValue);

// The value as a Boolean, false for NULL:
// - a Boolean: its value;
// - a string: false when it is empty, "NO" or "FALSE" in any case, or equal
//   to "0" under numeric comparison; true otherwise;
// - a number: whether its value as a signed 64-bit integer is not 0;
// - anything else: false.
QB_EXPORT Boolean _QBGetBooleanFromKRType(KRTypeRef value);
// _QBGetBooleanFromKRType of the dictionary's value for the key (false when
// dict is not a dictionary).
QB_EXPORT Boolean _QBGetBooleanFromDict(KRDictionaryRef dict, KRTypeRef key);

// The dictionary's value for the key when both are non-null and the value is
// a number that converts without loss to a signed 64-bit integer; otherwise
// defaultValue.
QB_EXPORT long KRDictionaryGetValueAsLong(KRDictionaryRef dict, KRTypeRef key, long defaultValue);

QB_EXTERN_C_END
