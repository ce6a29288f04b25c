// ZKRCaseInsensitiveString.h — hashing and comparing strings without regard
// to ASCII case, and the collection callbacks built on them, so that sets and
// dictionaries of identifiers (type identifiers, extensions, MIME types)
// treat "Info.plist" and "INFO.PLIST" as one key.
//
// What these guarantee:
// - Equality folds the ASCII letters A–Z onto a–z and compares every other
//   byte of the UTF-8 text exactly. The hash clears bit 0x20 of every byte,
//   so strings that are equal hash equal, which sets and dictionaries need.
//   (Folding beyond ASCII would make strings equal that hash apart.)
// - The hash is a fixed function of the bytes: the same in every process and
//   run. It takes constant time: at most 128 bytes are mixed in (the first and
//   the last 64 of a text of 129 bytes or more). Neither function allocates.
// - Nothing here keeps state; every function may be called from any thread.
#pragma once

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRSet.h"

#include <cstdint>
#include <string_view>

// The hash of count bytes: h = count, then h = h × 17 + (b AND 0xDF) for each
// byte mixed in, and finally (h << (count AND 7)) + h. 0 for no bytes.
uint64_t _ZKRHash8BitCaseInsensitive(const void* bytes, uint32_t count) noexcept;
// The hash of a string's UTF-8 text; 0 (and an error logged) for a value that
// is not a string.
KRHashCode _ZKRStringHashCaseInsensitive(const void* str) noexcept;
// Whether two UTF-8 texts are equal ignoring ASCII case.
bool _ZKRTextEqualCaseInsensitive(std::string_view x, std::string_view y) noexcept;
// Whether two strings are equal ignoring ASCII case; values that are not both
// strings compare with KREqual.
Boolean _ZKRStringEqualCaseInsensitive(const void* a, const void* b) noexcept;

// Retain and release callbacks of core objects; a null value is an assertion
// failure.
const void* _ZKRRetain(KRAllocatorRef allocator, const void* value) noexcept;
void _ZKRRelease(KRAllocatorRef allocator, const void* value) noexcept;

// Records for sets, dictionary keys and arrays of strings compared without
// regard to ASCII case (version 0; descriptions by KRCopyDescription).
extern const KRSetCallBacks _kZKRCaseInsensitiveStringSetCallBacks;
extern const KRDictionaryKeyCallBacks _kZKRCaseInsensitiveStringDictionaryKeyCallBacks;
extern const KRArrayCallBacks _kZKRCaseInsensitiveStringArrayCallBacks;
