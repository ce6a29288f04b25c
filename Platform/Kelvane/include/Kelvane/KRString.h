// KRString.h — immutable and mutable Unicode strings.
//
// Strings keep their text as UTF-8. Lengths, indices and ranges in this
// interface count UTF-16 code units, as callers of the C interface expect.
// A string's hash depends only on its characters and is the same in every
// process (values stored in shared memory rely on that).
#pragma once

#include "Kelvane/KRBase.h"

KR_EXTERN_C_BEGIN

typedef uint32_t KRStringEncoding;
enum : KRStringEncoding {
  kKRStringEncodingMacRoman = 0,  // the 8-bit Western encoding of four-character codes
  kKRStringEncodingWindowsLatin1 = 0x0500,
  kKRStringEncodingISOLatin1 = 0x0201,
  kKRStringEncodingASCII = 0x0600,
  kKRStringEncodingUnicode = 0x0100,
  kKRStringEncodingUTF8 = 0x08000100,
  kKRStringEncodingNonLossyASCII = 0x0BFF,
  kKRStringEncodingUTF16 = 0x0100,
  kKRStringEncodingUTF16BE = 0x10000100,
  kKRStringEncodingUTF16LE = 0x14000100,
  kKRStringEncodingUTF32 = 0x0c000100,
  kKRStringEncodingUTF32BE = 0x18000100,
  kKRStringEncodingUTF32LE = 0x1c000100,
};
enum { kKRStringEncodingInvalidId = 0xffffffffU };

KR_EXPORT KRTypeID KRStringGetTypeID(void);

// Returns NULL when the bytes are not valid in the encoding.
KR_EXPORT KRStringRef KRStringCreateWithCString(KRAllocatorRef alloc, const char* cStr, KRStringEncoding encoding);
KR_EXPORT KRStringRef KRStringCreateWithBytes(KRAllocatorRef alloc, const uint8_t* bytes, KRIndex numBytes,
                                              KRStringEncoding encoding, Boolean isExternalRepresentation);

// A pointer to the NUL-terminated UTF-8 text when the encoding is UTF-8 (or
// ASCII and the text is ASCII); NULL otherwise. Valid while the string lives
// and is not mutated.
KR_EXPORT const char* KRStringGetCStringPtr(KRStringRef str, KRStringEncoding encoding);
// Length in UTF-16 code units.
KR_EXPORT KRIndex KRStringGetLength(KRStringRef str);

KR_EXTERN_C_END

// A literal string that lives for the whole process: KRSTR("text").
#define KRSTR(cStr) ::kr::constantString("" cStr "")

namespace kr {
// Returns the unique immortal string for a literal (interned by address).
KR_EXPORT KRStringRef constantString(const char* literal);
}  // namespace kr
