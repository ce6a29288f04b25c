// QBIdentityString.h — the pieces identity strings are made of: JSON string
// values as the platform's JSON writer writes a lone string, and the reading
// of an identity string into the values of its keys.
//
// Reading takes the fixed shapes the identity writers produce directly,
// without making objects for the whole text; any other text (other key
// orders, blanks, numbers of other forms, duplicate keys) goes through the
// general JSON reader, so both give the same values for every text.
#pragma once

#include <bit>
#include <cstdint>
#include <string>

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "Ostrabase/RZError.h"

namespace Quaybell::Identity {

// Appends the JSON string value of text (quoted and escaped) to out; false
// for a null text (nothing is appended then).
bool appendJSONString(std::string& out, KRStringRef text);

// The JSON value of the identity string's UTF-8 bytes, or null with *error
// (the reader's error) when it is not JSON.
kr::Ref<const kr::Object> parse(KRStringRef identityString, kr::Ref<const RZError>* error);

// The values of the keys an identity string may hold, each only when it has
// its JSON type.
struct Fields {
  kr::Ref<KRStringRef> bundleIdentifier;  // "b"
  kr::Ref<KRStringRef> path;              // "P"
  kr::Ref<KRStringRef> persona;           // "p"
  bool hasPersonaType = false;            // "pt"
  int64_t personaType = 0;
  // "pt" is a number but no whole number from 0 to 2^63 - 1, so no persona
  // type (written back it would not read as the same number).
  bool personaTypeInvalid = false;
  int64_t kind = 0;  // "it" (absent: 0)
};

enum class Shape { NotJSON, NotObject, Object };
// Reads an identity string. NotJSON comes with the JSON reader's error.
Shape read(KRStringRef identityString, Fields* fields, kr::Ref<const RZError>* error);
// The fields of a parsed JSON value; false when it is no object.
bool fieldsOf(const kr::Object* parsed, Fields* fields);

// The parsed value as a dictionary, or null when it is no JSON object.
KRDictionaryRef asObject(const kr::Object* parsed) noexcept;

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
