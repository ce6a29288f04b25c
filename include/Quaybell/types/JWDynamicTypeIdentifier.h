// JWDynamicTypeIdentifier.h — dynamic type identifiers: "dyn.a" and the
// Base32 text of a small payload describing a type that no declaration binds
// (its tag class and tag, and the identifiers it conforms to), made in any
// process from a tag alone and read back in any other.
//
// The payload is UTF-8 sections separated by ":", each a key, "=" and
// values separated by ","; a key beginning with "?" names an attribute ("?0",
// the conformance list, whose values are parents), any other key a tag class
// whose values are tags. Keys and terms of the 22-entry table are written as
// their index in upper-case hexadecimal; ",", ":", "=", "\" and NUL are
// escaped with "\". Base32 uses "abcdefghkmnpqrstuvwxyz0123456789", reads
// either letter case, and writes final runs of 2, 4, 5 or 7 characters.
//
// What the readers guarantee: an identifier from anywhere (another process,
// a file) is read with every length checked; text that is not such an
// identifier (another version letter, a character outside the alphabet, a
// final run of 1, 3 or 6 characters, a section without "=") gives no values.
// Every function is a pure computation over its arguments, the read-only
// store and the caches; any thread may call it.
#pragma once

#include "Kelvane/KRString.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/types/JWTypeData.h"

#include <cstddef>
#include <cstdint>

struct QBContext;
struct ZKRBuf;
struct ZKRChars;

// Section kinds of a payload.
enum : uint32_t {
  kJWDynamicSectionAny = 0,
  kJWDynamicSectionAttribute = 1,
  kJWDynamicSectionTagClass = 2,
};

// What the reader hands its callback for each value.
struct _JWDynamicValuesSearchProcInfo {
  _QBDatabase* db;  // the database given to the search, may be none
  uint32_t kind;    // 1 attribute, 2 tag class
  const char* key;  // expanded
  uint32_t keyLength;
  uint32_t valueIndex;  // within the section, empty values counted
  const char* value;    // unescaped; for attributes expanded
  uint32_t valueLength;
  void* context;
};
// True stops the search.
typedef bool (*JWDynamicValuesSearchProc)(const _JWDynamicValuesSearchProcInfo* info);

QB_EXTERN_C_BEGIN

// Not nil, valid and dynamic.
QB_EXPORT Boolean JWTypeIsDynamic(KRStringRef identifier);

// ---- Making --------------------------------------------------------------------------

// A new identifier (owned) for the tag of the class, with conformingTo (or
// none) as its parent; the tag is folded when the class conforms to
// "public.case-insensitive-text" (through the context's database when one is
// given). NULL without tag or class, or for a value that is not text.
QB_EXPORT KRStringRef _JWTypeCreateDynamicIdentifierForTag(QBContext* context, KRStringRef tagClass,
                                                           KRStringRef tag, KRStringRef conformingTo);
QB_EXPORT KRStringRef _JWTypeCreateDynamicIdentifierForTagCommon(KRStringRef tagClass, KRStringRef tag,
                                                                 KRStringRef conformingTo, Boolean foldCase);
// From bytes: the tag, its class and parents; NULL for an empty payload.
QB_EXPORT KRStringRef _JWTypeCreateDynamicIdentifierForFileInfo(const ZKRChars* tag, const ZKRChars* tagClass,
                                                                const ZKRChars* parents, uint32_t parentCount);
// An extension of a package ("com.orvane.package") or of data ("public.data"),
// folded.
QB_EXPORT KRStringRef _JWTypeCreateDynamicIdentifierForTaggedPointerObject(KRStringRef extension,
                                                                          Boolean isPackage);

// ---- Terms and escapes ---------------------------------------------------------------

// Replaces the buffer's text by its table index when it has one.
QB_EXPORT void _JWAbbreviateTerm(ZKRBuf* term);
QB_EXPORT void _JWAppendCharactersAddingEscapes(ZKRBuf* buffer, const char* bytes, uint32_t length);

// ---- Base32 --------------------------------------------------------------------------

QB_EXPORT size_t _JWBase32EncodedLength(size_t byteCount);
// Writes _JWBase32EncodedLength(byteCount) characters (no terminator).
QB_EXPORT void _JWBase32Encode(const uint8_t* bytes, size_t byteCount, char* out);
// count 1 to 5 bytes → 2, 4, 5, 7 or 8 characters.
QB_EXPORT void _JWBase32EncodeDatum(const uint8_t* group, uint32_t count, char* out);
QB_EXPORT size_t _JWBase32DecodedLength(size_t characterCount);
// Writes up to _JWBase32DecodedLength(characterCount) bytes; NO for a text
// that is not Base32 of this format, and then what was written means nothing.
QB_EXPORT Boolean _JWBase32Decode(const char* text, size_t characterCount, uint8_t* out);
// A run of 1 to 8 characters; the runs of 2, 4, 5, 7 and 8 characters give 1,
// 2, 3, 4 and 5 bytes, the others are refused.
QB_EXPORT Boolean _JWBase32DecodeDatum(const char* run, uint32_t count, uint8_t* out);

// ---- Reading -------------------------------------------------------------------------

// Reports each value of the sections of the kind (0 any) and, when key is
// given, of that expanded key; true when the callback stopped the search.
QB_EXPORT Boolean _JWDynamicValuesSearch(_QBDatabase* db, KRStringRef identifier, uint32_t kind, const ZKRChars* key,
                                         JWDynamicValuesSearchProc callback, void* context);
// The first tag of the class (a new string), or NULL.
QB_EXPORT KRStringRef _JWDynamicGetFirstTag(KRStringRef identifier, KRStringRef tagClass);
// A new immutable dictionary class → array of tags, or NULL when there are none.
QB_EXPORT KRDictionaryRef _JWDynamicGetTagSpecification(KRStringRef identifier);
// block(class string, tag string, stop) for each tag the store holds.
QB_EXPORT void _JWDynamicEnumerateTagsFoundInDatabase(
    _QBDatabase* db, KRStringRef identifier, VXBlock<void(VXStringID tagClass, VXStringID tag, bool* stop)> block);
// block(parent, stop) for each parent; true when the block stopped it.
QB_EXPORT Boolean _JWDynamicEnumerateParentIdentifiers(KRStringRef identifier,
                                                       VXBlock<void(KRStringRef parent, bool* stop)> block);
// A new array of the parents, or NULL when there are none.
QB_EXPORT KRArrayRef _JWDynamicGetParentIdentifiers(KRStringRef identifier);
// A new immutable set: the identifier and the pedigrees of its parents; NULL
// without context or identifier.
QB_EXPORT KRSetRef _JWDynamicGetPedigree(QBContext* context, KRStringRef identifier);

QB_EXTERN_C_END

// The expanded term; none (NULL, 0) for none or an empty term. A C++
// function: it hands out a character span by value.
QB_EXPORT ZKRChars _JWDebreviateTerm(ZKRChars term);
