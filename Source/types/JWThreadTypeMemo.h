// JWThreadTypeMemo.h — what the public type calls of one thread remember
// between calls, so that a call that asks again allocates nothing and takes
// no lock: the facts of the last few identifier strings it was given, the
// active units of the tag strings it was asked about, and the identifier
// strings it answered for type units.
//
// - Everything remembered belongs to one database and one state of its type
//   caches (TypeCaches::clears()): a call on another database, or after the
//   caches were emptied, forgets it all first. The memo holds a reference to
//   that database until then (or until the thread ends).
// - A remembered identifier string is retained, so its address names that
//   string alone; a mutable string is never remembered. A tag is remembered
//   by its bytes and retains nothing.
// - The strings answered are the thread's own: their reference counts are
//   touched by the threads that use them, not shared by every thread.
#pragma once

#include "Kelvane/KRString.h"
#include "Quaybell/types/JWTypeData.h"  // JWTypeID

class _QBDatabase;

namespace Quaybell::Types {

class TypeCaches;

// Whether an identifier may name a declared type (_JWTypeIdentifierIsDeclarable)
// and, when it may, its active unit in the database (0 for none).
struct IdentifierFacts {
  bool declarable = false;
  JWTypeID unit = 0;
};
// The facts of a, and those of b when a is declarable (else empty facts for
// b); the database's state looked at once for both. Answers the database's
// type caches (typeCaches(db)) it looked at, so that the caller need not
// look them up again.
TypeCaches* threadIdentifierFactsOfPair(_QBDatabase* db, KRStringRef a, KRStringRef b, IdentifierFacts* outA,
                                 IdentifierFacts* outB);

// The active unit of a tag of a class, as _JWTypeGetActiveIdentifierForTag
// answers it without a constraint (false, *outUnit 0, when the tag has no
// active type); remembered for the exported tag class constants and tags of
// up to 26 bytes, by the tag's bytes (in a slot chosen by its address).
bool threadActiveUnitForTag(_QBDatabase* db, KRStringRef tagClass, KRStringRef tag, JWTypeID* outUnit);

// A new reference to the identifier string of a type unit; null when the
// unit or its string is missing.
KRStringRef threadCopyIdentifierString(_QBDatabase* db, JWTypeID unit);

}  // namespace Quaybell::Types
