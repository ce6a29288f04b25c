// QBIdentityString.h — the pieces identity strings are made of: JSON string
// values as the platform's JSON writer writes a lone string, and the parse of
// an identity string into its top-level object.
#pragma once

#include <bit>
#include <cstdint>
#include <string>

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "Ostrabase/RZError.h"

namespace Quaybell::Identity {

// Appends the JSON string value of text (quoted and escaped) to out; false,
// with *error, when the writer fails (nothing is appended then).
bool appendJSONString(std::string& out, KRStringRef text, kr::Ref<const RZError>* error);

// The JSON value of the identity string's UTF-8 bytes, or null with *error
// (the reader's error) when it is not JSON.
kr::Ref<const kr::Object> parse(KRStringRef identityString, kr::Ref<const RZError>* error);

// The parsed value as a dictionary, or null when it is no JSON object.
KRDictionaryRef asObject(const kr::Object* parsed) noexcept;

// The string under key, or null when absent or of another type.
KRStringRef stringValue(KRDictionaryRef object, KRStringRef key) noexcept;
// The number under key, or null when absent or of another type.
KRNumberRef numberValue(KRDictionaryRef object, KRStringRef key) noexcept;

// Identities and bookmarks combine two hashes so: the first rotated left by
// 8 bits (a 64-bit rotation), exclusive-or the second.
inline KRHashCode rotatedHash(KRHashCode first, KRHashCode second) noexcept {
  return KRHashCode(std::rotl(uint64_t(first), 8)) ^ second;
}
// The hash of an optional value (null: 0).
inline KRHashCode hashOrZero(KRTypeRef value) noexcept { return value ? KRHash(value) : KRHashCode(0); }
// Equal values, or both absent.
inline bool equalOrBothAbsent(KRTypeRef a, KRTypeRef b) noexcept { return a == b || (a && b && KREqual(a, b)); }

}  // namespace Quaybell::Identity
