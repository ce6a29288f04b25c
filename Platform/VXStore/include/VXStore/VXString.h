// VXString.h — the store's pool of interned, reference-counted strings.
//
// A store string is a UTF-8 text named by a 32-bit identifier (a unit of the
// store's string table). Equal texts always have the same identifier. A
// string lives while its reference count is above 0; a constant string lives
// as long as the store. The pool's hash is fixed and seedless — the same in
// every process — and is taken over the case-folded text, so that the
// case-insensitive bindings find strings with the same hash (see
// VXStringBinding.h for the folding rule).
//
// Finding a string allocates nothing and takes constant expected time.
#pragma once

#include "VXStore/VXStoreBase.h"

KR_EXTERN_C_BEGIN

enum { kVXStringMaxLength = 16u << 20 };  // bytes

// The identifier of the string with exactly these bytes, or 0; creates
// nothing and adds no reference.
KR_EXPORT VXStringID _VXGetStringForCharacters(VXStoreRef store, const char* chars, uint32_t length);
// The string with these bytes, created when absent, with one more reference
// that the caller owns. 0 when the bytes are not UTF-8, too long, or the store
// is read-only or full.
KR_EXPORT VXStringID _VXCopyStringForCharacters(VXStoreRef store, const char* chars, uint32_t length);
// The string with these bytes, created when absent, made constant.
KR_EXPORT VXStringID _VXGetConstStringForCharacters(VXStoreRef store, const char* chars, uint32_t length);

KR_EXPORT OSStatus _VXStringRetain(VXStoreRef store, VXStringID string);
// Drops one reference; the last one frees the string. Constant strings ignore
// both. A count that would overflow makes the string constant.
KR_EXPORT OSStatus _VXStringRelease(VXStoreRef store, VXStringID string);
KR_EXPORT OSStatus _VXStringMakeConst(VXStoreRef store, VXStringID string);

// Whether the identifier names a live string of the store.
KR_EXPORT Boolean _VXStringIsValid(VXStoreRef store, VXStringID string);
// The string's UTF-8 bytes in place (NUL-terminated) and their length, or
// NULL: valid until the store changes. No allocation.
KR_EXPORT const char* _VXStringGetCharacters(VXStoreRef store, VXStringID string, uint32_t* outLength);
// The string's text as a new core string, or NULL.
KR_EXPORT KRStringRef _VXStringCopyKRString(VXStoreRef store, VXStringID string);

KR_EXTERN_C_END
