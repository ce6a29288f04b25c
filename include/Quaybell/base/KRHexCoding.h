// KRHexCoding.h — bytes as hexadecimal text and back.
//
// Encoding writes two lower-case digits ("0123456789abcdef") per byte, high
// half first. Decoding reads the text from outside callers: it never reads
// past the string and never makes more bytes than half its length. The
// functions keep no state and may be called from any thread.
#pragma once

#include "Quaybell/base/QBBase.h"

QB_EXTERN_C_BEGIN

// A new ASCII string of 2 × length digits; empty for a length of 0 or less
// (or NULL bytes).
QB_EXPORT KRStringRef KRStringCreateByHexEncodingMemory(const void* bytes, KRIndex length);
// The same over the data's bytes; empty for NULL data.
QB_EXPORT KRStringRef KRStringCreateByHexEncodingData(KRDataRef data);

// The bytes of hexadecimal text, digits in either case, first digit of each
// pair the high half:
// - the empty string gives empty data (and NULL gives NULL);
// - a string of odd length that starts with "$" is decoded without the "$";
// - otherwise pairs are read from the start while two characters remain; the
//   result is NULL unless every pair is two digits. One character left over
//   at the end of an odd-length string is ignored ("1F2" gives 0x1F).
QB_EXPORT KRDataRef KRDataCreateFromHexEncodedString(KRStringRef string);

QB_EXTERN_C_END
