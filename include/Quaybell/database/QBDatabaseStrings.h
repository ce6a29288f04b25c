// QBDatabaseStrings.h — texts and four-character codes as store strings, and
// collections of texts as store arrays of string identifiers.
//
// - Store strings are interned and reference-counted: Create functions add a
//   reference that the caller owns, Get functions only look up. 0 means no
//   string (and, in an array, a null entry); every operation answers 0 or
//   null instead of failing.
// - With lowerCase set, the ASCII letters of a text are lower-cased before it
//   is looked up or interned (the case-insensitive binding maps' keys).
// - An array made here owns one reference of each string in it;
//   _QBDatabaseDisposeStringArray releases them with the array.
// - No lock: creating and disposing need write access to the store, reading
//   needs read access.
#pragma once

#include <span>
#include <vector>

#include "Quaybell/base/QBBase.h"
#include "VXStore/VXStoreBase.h"

class _QBDatabase;

QB_EXTERN_C_BEGIN

// The existing store string with the text's UTF-8 bytes, or 0 (creates nothing).
QB_EXPORT VXStringID _QBDatabaseGetStringForKRString(const _QBDatabase* db, KRStringRef text, Boolean lowerCase);
// The store string for the text, interned when absent, with one more
// reference owned by the caller; 0 when it cannot be converted or stored.
QB_EXPORT VXStringID _QBDatabaseCreateStringForKRString(_QBDatabase* db, KRStringRef text, Boolean lowerCase);
// The same for the four characters of a code.
QB_EXPORT VXStringID _QBDatabaseGetStringForOSType(const _QBDatabase* db, OSType code);
QB_EXPORT VXStringID _QBDatabaseCreateStringForOSType(_QBDatabase* db, OSType code);

// A store array of the strings of the texts in collection (an array), in
// order. Elements that are not texts (and, in the first form, nulls — kKRNull)
// are left out and set *outHadProblem; the second form keeps nulls as 0.
// 0 when the array cannot be made.
QB_EXPORT VXArrayID _QBDatabaseCreateStringArray(_QBDatabase* db, KRArrayRef collection, Boolean lowerCase,
                                                 Boolean* outHadProblem);
QB_EXPORT VXArrayID _QBDatabaseCreateStringArrayWithNullValues(_QBDatabase* db, KRArrayRef collection,
                                                               Boolean lowerCase, Boolean* outHadProblem);

// A new array (owned) of the texts of the stored array, in order, leaving out
// elements whose string cannot be had; NULL for a missing database.
QB_EXPORT KRArrayRef _QBDatabaseGetStringArray(const _QBDatabase* db, VXArrayID array);
// The texts of the stored array, one per element, null where an element's
// string cannot be had (0 included); *outHadNull says whether any is null.
QB_EXPORT void _QBDatabaseGetStringArrayWithNullValues(const _QBDatabase* db, VXArrayID array,
                                                       std::vector<kr::Ref<KRStringRef>>* outTexts,
                                                       Boolean* outHadNull);
// The text of the element at index (owned), or NULL.
QB_EXPORT KRStringRef _QBDatabaseGetRZStringFromArray(const _QBDatabase* db, VXArrayID array, uint32_t index);
// Releases one reference of every element's string, then frees the array; 0
// does nothing.
QB_EXPORT void _QBDatabaseDisposeStringArray(_QBDatabase* db, VXArrayID array);

QB_EXTERN_C_END

namespace Quaybell {

// The two array forms above over a list of elements, without an array
// object: keepNulls is the second form.
VXArrayID createStringArray(_QBDatabase* db, std::span<const void* const> elements, Boolean lowerCase, bool keepNulls,
                            Boolean* outHadProblem);

}  // namespace Quaybell
