// KRString.h — immutable and mutable Unicode strings.
//
// What a string guarantees:
// - Its text is valid UTF-8 (no surrogate code points, nothing above U+10FFFF)
//   followed by a NUL byte. The text may itself hold NUL characters.
// - Lengths, indices and ranges of this interface count UTF-16 code units.
//   A string that is all ASCII maps index i to byte i; other strings find an
//   index by scanning. Functions that cut a string (substring, delete, insert,
//   replace) refuse a range whose end falls inside a surrogate pair: the UTF-8
//   text cannot hold half a character. Readers (characters, bytes) accept it.
// - An immutable string is one allocation: the bytes follow the object and
//   never move, so KRStringGetCStringPtr stays valid while the string lives.
//   A mutable string keeps its bytes in a separate block that a mutation may
//   move or free; pointers into it are valid until the next mutation.
// - Equality compares the UTF-8 bytes (no normalisation). The hash is a fixed,
//   seedless function of those bytes (kr::hashString), identical in every
//   process and every run, so hashes may be stored in shared memory. Equal
//   strings hash equal. An immutable string computes its hash once.
// - Constant strings (KRSTR) are interned by content and never freed.
// - Immutable strings may be shared between threads; a mutable string needs
//   external synchronisation. Mutable and immutable strings have the same
//   type ID; the mutating functions do nothing to an immutable string.
// - Invalid input (bytes that are not valid in their encoding, bad ranges,
//   unsupported encodings) gives NULL, false or 0, never a crash.
#pragma once

#include "Kelvane/KRBase.h"

#include <cstdarg>
#include <string_view>
#include <vector>

KR_EXTERN_C_BEGIN

typedef uint32_t KRStringEncoding;
enum : KRStringEncoding {
  kKRStringEncodingMacRoman = 0,  // the 8-bit Western encoding of four-character codes
  kKRStringEncodingWindowsLatin1 = 0x0500,
  kKRStringEncodingISOLatin1 = 0x0201,
  kKRStringEncodingASCII = 0x0600,
  kKRStringEncodingUnicode = 0x0100,
  kKRStringEncodingUTF8 = 0x08000100,
  kKRStringEncodingNonLossyASCII = 0x0BFF,  // not supported: conversions answer NULL
  kKRStringEncodingUTF16 = 0x0100,
  kKRStringEncodingUTF16BE = 0x10000100,
  kKRStringEncodingUTF16LE = 0x14000100,
  kKRStringEncodingUTF32 = 0x0c000100,
  kKRStringEncodingUTF32BE = 0x18000100,
  kKRStringEncodingUTF32LE = 0x1c000100,
};
enum { kKRStringEncodingInvalidId = 0xffffffffU };

typedef KROptionFlags KRStringCompareFlags;
enum : KRStringCompareFlags {
  kKRCompareCaseInsensitive = 1,
  kKRCompareBackwards = 4,   // searching: the last occurrence
  kKRCompareAnchored = 8,    // searching: only at the start (or, backwards, the end) of the range
  kKRCompareNonliteral = 16,  // canonically equivalent sequences match
  kKRCompareLocalized = 32,   // comparing: the collation of the current locale
  kKRCompareNumerically = 64,  // comparing: runs of ASCII digits compare by value
  kKRCompareDiacriticInsensitive = 128,
  kKRCompareWidthInsensitive = 256,
};

typedef KRIndex KRStringNormalizationForm;
enum : KRStringNormalizationForm {
  kKRStringNormalizationFormD = 0,
  kKRStringNormalizationFormKD = 1,
  kKRStringNormalizationFormC = 2,
  kKRStringNormalizationFormKC = 3,
};

KR_EXPORT KRTypeID KRStringGetTypeID(void);

// ---- Creating ---------------------------------------------------------------
// Each returns NULL when the bytes are not valid in the encoding. With
// isExternalRepresentation, a leading byte-order mark is consumed (UTF-8, and
// unmarked UTF-16/UTF-32, which is read big-endian without one). Otherwise
// unmarked UTF-16/UTF-32 is in host order and a leading U+FEFF is a character,
// so the bytes KRStringGetBytes writes always read back unchanged.
KR_EXPORT KRStringRef KRStringCreateWithCString(KRAllocatorRef alloc, const char* cStr, KRStringEncoding encoding);
KR_EXPORT KRStringRef KRStringCreateWithBytes(KRAllocatorRef alloc, const uint8_t* bytes, KRIndex numBytes,
                                              KRStringEncoding encoding, Boolean isExternalRepresentation);
// NULL for an unpaired surrogate.
KR_EXPORT KRStringRef KRStringCreateWithCharacters(KRAllocatorRef alloc, const UniChar* chars, KRIndex numChars);
// An immutable string with the same text: the string itself (retained) when it is immutable.
KR_EXPORT KRStringRef KRStringCreateCopy(KRAllocatorRef alloc, KRStringRef str);
KR_EXPORT KRStringRef KRStringCreateWithSubstring(KRAllocatorRef alloc, KRStringRef str, KRRange range);

// printf formats plus %@ (the description of an object, "(null)" for NULL)
// and %C / %S (a UniChar / a NUL-terminated UniChar string). %s takes UTF-8
// (invalid bytes become U+FFFD). %n writes nothing. A conversion it does not
// know is copied as text and consumes no argument. formatOptions is ignored.
KR_EXPORT KRStringRef KRStringCreateWithFormat(KRAllocatorRef alloc, KRDictionaryRef formatOptions,
                                               KRStringRef format, ...);
KR_EXPORT KRStringRef KRStringCreateWithFormatAndArguments(KRAllocatorRef alloc, KRDictionaryRef formatOptions,
                                                           KRStringRef format, va_list arguments);

// maxLength is a hint (0: no limit); the string grows as needed.
KR_EXPORT KRMutableStringRef KRStringCreateMutable(KRAllocatorRef alloc, KRIndex maxLength);
KR_EXPORT KRMutableStringRef KRStringCreateMutableCopy(KRAllocatorRef alloc, KRIndex maxLength, KRStringRef str);

// ---- Reading ----------------------------------------------------------------
// Length in UTF-16 code units.
KR_EXPORT KRIndex KRStringGetLength(KRStringRef str);
// The UTF-16 unit at the index; 0 for an index outside the string.
KR_EXPORT UniChar KRStringGetCharacterAtIndex(KRStringRef str, KRIndex idx);
// Writes range.length UTF-16 units; writes nothing for a range outside the string.
KR_EXPORT void KRStringGetCharacters(KRStringRef str, KRRange range, UniChar* buffer);

// The NUL-terminated UTF-8 text for kKRStringEncodingUTF8; for ASCII and the
// 8-bit encodings that extend it, the same bytes when the text is all ASCII;
// NULL otherwise.
KR_EXPORT const char* KRStringGetCStringPtr(KRStringRef str, KRStringEncoding encoding);
// The whole string in the encoding plus a NUL byte; false when it does not fit
// or a character cannot be represented.
KR_EXPORT Boolean KRStringGetCString(KRStringRef str, char* buffer, KRIndex bufferSize, KRStringEncoding encoding);
// Converts the range, stopping before the first character that does not fit
// in maxBufLen bytes. A character the encoding cannot represent becomes
// lossByte, or stops the conversion when lossByte is 0. With a NULL buffer
// nothing is written and maxBufLen is ignored: usedBufLen receives the bytes
// the whole conversion needs. isExternalRepresentation puts a byte-order mark
// before unmarked UTF-16/UTF-32 (host order), and before UTF-8 text that
// itself starts with U+FEFF (so that a reader keeps it). Returns the UTF-16 units
// converted; 0 for a range outside the string or an unsupported encoding.
KR_EXPORT KRIndex KRStringGetBytes(KRStringRef str, KRRange range, KRStringEncoding encoding, uint8_t lossByte,
                                   Boolean isExternalRepresentation, uint8_t* buffer, KRIndex maxBufLen,
                                   KRIndex* usedBufLen);
// The most bytes `length` UTF-16 units can take in the encoding (no NUL);
// kKRNotFound when that overflows or the encoding is not supported.
KR_EXPORT KRIndex KRStringGetMaximumSizeForEncoding(KRIndex length, KRStringEncoding encoding);

// Leading whitespace, an optional sign and decimal digits; 0 when there are
// none; clamped to the int32 range.
KR_EXPORT int32_t KRStringGetIntValue(KRStringRef str);
// A decimal or hexadecimal floating-point number after leading whitespace
// ("." is the decimal separator whatever the locale); 0.0 when there is none.
KR_EXPORT double KRStringGetDoubleValue(KRStringRef str);

// ---- Comparing and searching ---------------------------------------------
// Without options the order is that of the UTF-16 code units. Case folding is
// Unicode full folding (so "Straße" equals "STRASSE"); Nonliteral,
// DiacriticInsensitive and WidthInsensitive fold through canonical
// decomposition, removal of nonspacing marks and the wide/narrow
// compatibility mappings; Localized uses the collation of the default locale.
KR_EXPORT KRComparisonResult KRStringCompare(KRStringRef a, KRStringRef b, KRStringCompareFlags options);
// Compares the range of a with the whole of b (a range outside a compares as
// the empty string).
KR_EXPORT KRComparisonResult KRStringCompareWithOptions(KRStringRef a, KRStringRef b, KRRange rangeToCompare,
                                                        KRStringCompareFlags options);
// The range of the first (or, with kKRCompareBackwards, last) occurrence;
// {kKRNotFound, 0} when there is none or `find` is empty.
KR_EXPORT KRRange KRStringFind(KRStringRef str, KRStringRef find, KRStringCompareFlags options);
KR_EXPORT Boolean KRStringFindWithOptions(KRStringRef str, KRStringRef find, KRRange rangeToSearch,
                                          KRStringCompareFlags options, KRRange* result);
// Literal (byte) tests; the empty prefix or suffix is always there.
KR_EXPORT Boolean KRStringHasPrefix(KRStringRef str, KRStringRef prefix);
KR_EXPORT Boolean KRStringHasSuffix(KRStringRef str, KRStringRef suffix);

// ---- Splitting and joining ---------------------------------------------------
// The pieces between literal occurrences of the separator, as an array of
// strings (one piece, the whole string, when it does not occur or is empty).
KR_EXPORT KRArrayRef KRStringCreateArrayBySeparatingStrings(KRAllocatorRef alloc, KRStringRef str,
                                                            KRStringRef separator);
// The strings of the array joined by the separator; NULL when a value is not a string.
KR_EXPORT KRStringRef KRStringCreateByCombiningStrings(KRAllocatorRef alloc, KRArrayRef array, KRStringRef separator);

// ---- Mutating (mutable strings only; no effect on an immutable string) -----
KR_EXPORT void KRStringAppend(KRMutableStringRef str, KRStringRef appended);
// Appends nothing when the C string is not valid in the encoding.
KR_EXPORT void KRStringAppendCString(KRMutableStringRef str, const char* cStr, KRStringEncoding encoding);
KR_EXPORT void KRStringAppendFormat(KRMutableStringRef str, KRDictionaryRef formatOptions, KRStringRef format, ...);
KR_EXPORT void KRStringAppendFormatAndArguments(KRMutableStringRef str, KRDictionaryRef formatOptions,
                                                KRStringRef format, va_list arguments);
KR_EXPORT void KRStringInsert(KRMutableStringRef str, KRIndex idx, KRStringRef inserted);
KR_EXPORT void KRStringDelete(KRMutableStringRef str, KRRange range);
KR_EXPORT void KRStringReplace(KRMutableStringRef str, KRRange range, KRStringRef replacement);
// Full Unicode case mapping without language rules; `locale` must be NULL
// (there are no locale objects yet; any value is treated as NULL).
KR_EXPORT void KRStringLowercase(KRMutableStringRef str, KRTypeRef locale);
KR_EXPORT void KRStringUppercase(KRMutableStringRef str, KRTypeRef locale);
// Removes leading and trailing Unicode white space (including newlines).
KR_EXPORT void KRStringTrimWhitespace(KRMutableStringRef str);
// Applies the folds of the comparison options kKRCompareCaseInsensitive,
// kKRCompareDiacriticInsensitive and kKRCompareWidthInsensitive.
KR_EXPORT void KRStringFold(KRMutableStringRef str, KRStringCompareFlags options, KRTypeRef locale);
KR_EXPORT void KRStringNormalize(KRMutableStringRef str, KRStringNormalizationForm form);

// ---- Reading characters through a small buffer ------------------------------
// Set up once over a string and range, then read units by index relative to
// the range. When the string is all ASCII, directCStringBuffer points at its
// bytes (index i of the string is byte i) and no copying happens; otherwise
// units are converted 64 at a time.
typedef struct {
  UniChar buffer[64];
  KRStringRef theString;
  const char* directCStringBuffer;
  KRRange rangeToBuffer;
  KRIndex bufferedRangeStart;
  KRIndex bufferedRangeEnd;
} KRStringInlineBuffer;

KR_INLINE void KRStringInitInlineBuffer(KRStringRef str, KRStringInlineBuffer* buf, KRRange range) {
  buf->theString = str;
  buf->rangeToBuffer = range;
  buf->directCStringBuffer = KRStringGetCStringPtr(str, kKRStringEncodingASCII);
  buf->bufferedRangeStart = buf->bufferedRangeEnd = 0;
}

// 0 for an index outside the range.
KR_INLINE UniChar KRStringGetCharacterFromInlineBuffer(KRStringInlineBuffer* buf, KRIndex idx) {
  if (idx < 0 || idx >= buf->rangeToBuffer.length) return 0;
  if (buf->directCStringBuffer)
    return static_cast<UniChar>(static_cast<unsigned char>(buf->directCStringBuffer[buf->rangeToBuffer.location + idx]));
  if (idx >= buf->bufferedRangeEnd || idx < buf->bufferedRangeStart) {
    enum { kChunk = sizeof(buf->buffer) / sizeof(UniChar) };
    // Forward readers get the window from idx on, backward readers the one ending at idx.
    buf->bufferedRangeStart = idx >= buf->bufferedRangeEnd ? idx : (idx + 1 > kChunk ? idx + 1 - kChunk : 0);
    buf->bufferedRangeEnd = buf->bufferedRangeStart + kChunk;
    if (buf->bufferedRangeEnd > buf->rangeToBuffer.length) buf->bufferedRangeEnd = buf->rangeToBuffer.length;
    KRStringGetCharacters(buf->theString,
                          KRRangeMake(buf->rangeToBuffer.location + buf->bufferedRangeStart,
                                      buf->bufferedRangeEnd - buf->bufferedRangeStart),
                          buf->buffer);
  }
  return buf->buffer[idx - buf->bufferedRangeStart];
}

KR_EXTERN_C_END

// A literal string that lives for the whole process: KRSTR("text"). Each use
// looks its string up once and keeps it.
#define KRSTR(cStr)                                                 \
  ([]() noexcept -> KRStringRef {                                   \
    static const KRStringRef kConstant = ::kr::constantString("" cStr ""); \
    return kConstant;                                               \
  }())

namespace kr {

class KR_EXPORT String final : public Object {
 public:
  static KRTypeID staticTypeID() noexcept;

  // The text as UTF-8 (NUL-terminated at data()[size()]).
  std::string_view utf8() const noexcept { return {data_, size_}; }
  const char* cString() const noexcept { return data_; }
  size_t size() const noexcept { return size_; }
  // Length in UTF-16 code units.
  KRIndex length() const noexcept { return length_; }
  bool isASCII() const noexcept { return (flags_ & kASCII) != 0; }
  bool isMutable() const noexcept { return (flags_ & kMutable) != 0; }

  bool equals(const Object& other) const noexcept override;
  KRHashCode hash() const noexcept override;
  // The string itself (retained); a copy for a mutable string.
  KRStringRef copyDescription() const override;

 protected:
  void destroy() const noexcept override;

 private:
  friend struct StringImpl;
  enum : uint32_t { kASCII = 1, kMutable = 2, kImmortal = 4 };
  String(char* data, size_t size, KRIndex length, uint32_t flags) noexcept
      : Object(staticTypeID()), data_(data), size_(size), length_(length), flags_(flags) {}
  ~String() override;

  char* data_;
  size_t size_;      // UTF-8 bytes, without the NUL
  KRIndex length_;   // UTF-16 units
  size_t capacity_ = 0;  // mutable strings: bytes the block holds before its NUL
  mutable std::atomic<KRHashCode> hash_{0};  // immutable strings: 0 until computed
  uint32_t flags_;
};

// The fixed string hash: a function of the UTF-8 bytes alone, the same in every
// process, run and build (see KRString.cpp for the algorithm).
KR_EXPORT KRHashCode hashString(std::string_view utf8) noexcept;

// The UTF-8 text of a string; empty for NULL.
inline std::string_view utf8(KRStringRef s) noexcept { return s ? s->utf8() : std::string_view(); }

// A new immutable string; null when the bytes are not valid UTF-8.
KR_EXPORT Ref<KRStringRef> makeString(std::string_view utf8);

// The length (1 to 4) of the well-formed UTF-8 sequence at s, or 0 when the
// bytes there are not one (overlong forms, surrogates and values past
// U+10FFFF are not). available is the number of bytes at s (at least 1).
KR_EXPORT size_t utf8SequenceLength(const unsigned char* s, size_t available) noexcept;

// Returns the unique immortal string with the literal's text.
KR_EXPORT KRStringRef constantString(const char* literal);

// An object that a format's %@ conversion wrote, and where: the byte range of
// its description (with any padding) in the UTF-8 text of the result.
struct FormattedObject {
  KRTypeRef object;
  size_t begin;
  size_t end;
};
// KRStringCreateWithFormatAndArguments that also lists, in order, the objects
// of the %@ conversions and where their text landed (for text that carries
// more than a description, such as an attributed string). Null for a null
// format or a result that is not valid UTF-8.
KR_EXPORT Ref<KRStringRef> createStringWithFormat(KRStringRef format, va_list arguments,
                                                  std::vector<FormattedObject>* objects);

}  // namespace kr
