// RZJSONSerialization.h — JSON text to objects and back.
//
// Writing is compact (no white space) and byte-stable: the same objects always
// give the same bytes. Dictionaries are written in their own order (the order
// their keys were first added) unless RZJSONWritingSortedKeys asks for keys in
// ascending code-point order. Strings are UTF-8 with `"` and `\` escaped by a
// backslash, "/" written as "\/", the control characters U+0000 to U+001F
// escaped (\b \f \n \r \t, the others as \u00XX with lower-case digits) and
// every other character as is. Integer numbers are written as integers; floats
// and doubles in the shortest form that reads back as the same value (an
// integral double without a fraction: 2.0 is "2"); booleans as true and false,
// RZNull as null. Only arrays, dictionaries with string keys, strings, numbers
// and null can be written; NaN and infinities cannot; the top level must be an
// array or a dictionary unless RZJSONWritingFragmentsAllowed is given; nesting
// is limited to kMaxDepth levels. A failure gives RZMochrelErrorDomain,
// RZPropertyListWriteInvalidError (3852).
//
// Reading accepts exactly the JSON grammar (RFC 8259) in strict UTF-8: no
// byte-order mark, comments, trailing commas or unescaped control characters;
// \u escapes must pair surrogates. The top level must be an array or an object
// unless RZJSONReadingFragmentsAllowed is given; nesting is limited to kMaxDepth
// levels. A number without fraction and exponent that fits in 64 bits becomes
// an integer number, any other a double (one too large for a double is an
// error). A repeated key keeps its last value. The result is immutable (+1 in
// the Ref). A failure gives RZMochrelErrorDomain, RZPropertyListReadCorruptError
// (3840), whose debug description names the problem and its byte offset.
//
// Thread-safe; no state is kept between calls.
#pragma once

#include "Ostrabase/RZError.h"
#include "Ostrabase/RZObject.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

typedef KROptionFlags RZJSONWritingOptions;
enum : RZJSONWritingOptions {
  RZJSONWritingSortedKeys = 1 << 1,
  RZJSONWritingFragmentsAllowed = 1 << 2,
};

typedef KROptionFlags RZJSONReadingOptions;
enum : RZJSONReadingOptions {
  RZJSONReadingFragmentsAllowed = 1 << 2,
};

class KR_EXPORT RZJSONSerialization {
 public:
  static constexpr int kMaxDepth = 512;

  // The JSON text of obj, or null with *error (when error is not null).
  static kr::Ref<KRDataRef> dataWithJSONObject(const kr::Object* obj, RZJSONWritingOptions options,
                                               kr::Ref<const RZError>* error);
  // The objects of a JSON text, or null with *error (when error is not null).
  static kr::Ref<const kr::Object> JSONObjectWithData(KRDataRef data, RZJSONReadingOptions options,
                                                      kr::Ref<const RZError>* error);

  // The pieces of fixed-shape texts that are written and read without making
  // objects. appendString appends the JSON string value of a UTF-8 text to
  // out, the very bytes dataWithJSONObject writes for that string.
  // readString reads the string value at the start of bytes (its opening
  // quote first) by the reader's rules into *text and answers how many bytes
  // it took: 0 when they begin no valid string value.
  static void appendString(std::string& out, std::string_view utf8);
  static size_t readString(const uint8_t* bytes, size_t size, std::string* text);

  RZJSONSerialization() = delete;
};
