// JWTypeLookup.h — the engine's side of type lookups: the same lookups over
// bytes and store strings, so that callers holding a part of a name (an
// extension inside a file name) look it up without making a string.
#pragma once

#include <string_view>

#include "Quaybell/database/QBSchema.h"
#include "Quaybell/types/JWTypeLookup.h"

namespace Quaybell::Types {

// Whether the bytes hold an ASCII upper-case letter (eight bytes a step).
bool hasUpperASCII(std::string_view bytes) noexcept;
// The store string with the bytes (ASCII letters lower-cased first when
// fold), or 0 when the store holds none. Creates nothing. Text without an
// upper-case letter is looked up as it stands and up to 127 bytes are folded
// on the stack: only a longer text with upper-case letters allocates.
VXStringID existingString(const _QBDatabase* db, std::string_view bytes, bool fold);
// The binding map whose tag class is the text, ASCII letters compared without
// case (as the store string of the lower-cased text would be found), or
// kQBBindingMapNotFound. Reads no store string and allocates nothing.
QBBindingMapID tagClassMap(const _QBDatabase* db, std::string_view tagClass) noexcept;

// Whether the tags of a tag class are folded (lower-cased) in dynamic
// identifiers: its active type conforms to "public.case-insensitive-text".
// The answer for a binding map's own class is cached with the types.
bool tagClassFolds(_QBDatabase* db, KRStringRef tagClass);
// _JWEnumerateTypesForTag and _JWTypeGetActiveIdentifierForTag over a map and
// a store string of the tag. The enumeration lets its block change the store;
// the active type reads the bindings in place and allocates nothing.
void enumerateTypesForTag(_QBDatabase* db, QBBindingMapID map, VXStringID tag,
                          VXBlock<void(JWTypeID unit, const _JWTypeData* data, bool* stop)> block);
const _JWTypeData* activeTypeForTag(_QBDatabase* db, QBBindingMapID map, VXStringID tag, JWTypeID conformingTo,
                                    JWTypeID* outUnit);
// The active type of an extension given as bytes (folded), conforming to
// conformingTo (any when 0).
const _JWTypeData* activeTypeForExtension(_QBDatabase* db, std::string_view extension, JWTypeID conformingTo,
                                          JWTypeID* outUnit);
// Whether an extension given as bytes looks like a declared extension with a
// random suffix (_JWExtensionLooksLikeAppendedRandomness; length counted in
// UTF-16 units).
bool extensionLooksLikeAppendedRandomness(_QBDatabase* db, std::string_view extension, size_t utf16Length);

}  // namespace Quaybell::Types
