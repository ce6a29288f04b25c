// Internals shared by the string sources: UTF-8 decoding, index mapping and
// construction of string objects. Nothing here is exported.
#pragma once

#include "Kelvane/KRString.h"

#include <cstring>
#include <string>
#include <vector>

namespace kr {

namespace u8 {

// Bytes of the sequence that starts with `lead` (valid UTF-8 assumed).
inline size_t sequenceLength(unsigned char lead) noexcept {
  return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

inline bool isContinuation(unsigned char c) noexcept { return (c & 0xC0) == 0x80; }

// Decodes the character at p (valid UTF-8 assumed) and sets len to its bytes.
inline uint32_t decode(const char* s, size_t& len) noexcept {
  auto p = reinterpret_cast<const unsigned char*>(s);
  unsigned char c = p[0];
  if (c < 0x80) {
    len = 1;
    return c;
  }
  if (c < 0xE0) {
    len = 2;
    return (uint32_t(c & 0x1F) << 6) | (p[1] & 0x3F);
  }
  if (c < 0xF0) {
    len = 3;
    return (uint32_t(c & 0x0F) << 12) | (uint32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
  }
  len = 4;
  return (uint32_t(c & 0x07) << 18) | (uint32_t(p[1] & 0x3F) << 12) | (uint32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
}

inline size_t encodedLength(uint32_t cp) noexcept { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

// Writes the UTF-8 form of a scalar value; returns the bytes written.
inline size_t encode(uint32_t cp, char* out) noexcept {
  if (cp < 0x80) {
    out[0] = char(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = char(0xC0 | (cp >> 6));
    out[1] = char(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = char(0xE0 | (cp >> 12));
    out[1] = char(0x80 | ((cp >> 6) & 0x3F));
    out[2] = char(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = char(0xF0 | (cp >> 18));
  out[1] = char(0x80 | ((cp >> 12) & 0x3F));
  out[2] = char(0x80 | ((cp >> 6) & 0x3F));
  out[3] = char(0x80 | (cp & 0x3F));
  return 4;
}

inline void append(std::string& out, uint32_t cp) {
  char b[4];
  out.append(b, encode(cp, b));
}

inline bool isScalar(uint32_t cp) noexcept { return cp < 0xD800 || (cp > 0xDFFF && cp <= 0x10FFFF); }

// Strict validation (shortest forms, no surrogates, at most U+10FFFF). On
// success sets the UTF-16 length and whether every byte is ASCII.
bool validate(const char* s, size_t n, KRIndex* utf16Length, bool* ascii) noexcept;

// Appends the bytes as UTF-8, each invalid sequence replaced by U+FFFD.
void appendLossy(std::string& out, const char* s, size_t n);

// UTF-16 units of the valid UTF-8 bytes.
KRIndex utf16Length(const char* s, size_t n) noexcept;

bool allASCII(const char* s, size_t n) noexcept;

}  // namespace u8

// A UTF-16 range of a string located in its bytes. A boundary inside a
// surrogate pair is reported by the split flags: the range then starts with
// the low half of the character at `begin`, or ends with the high half of the
// character at `end`.
struct ByteRange {
  size_t begin = 0;
  size_t end = 0;
  bool startSplit = false;
  bool endSplit = false;
};

// False when the range is not inside the string.
bool locate(const String* s, KRRange range, ByteRange* out) noexcept;
// As locate, and false also when a boundary splits a surrogate pair.
bool locateWhole(const String* s, KRRange range, size_t* begin, size_t* end) noexcept;
// The UTF-16 index of a byte offset that starts a character.
KRIndex utf16Index(const String* s, size_t byteOffset) noexcept;

// Calls f(codePoint, units) for each character of a located range of
// `length` UTF-16 units: units is 2 for a supplementary character and 1
// otherwise; a split end gives its surrogate half (a code point in
// D800..DFFF). Stops and answers false when f answers false.
template <class F>
bool forEachCodePoint(const String* s, const ByteRange& r, KRIndex length, F&& f) {
  if (length == 0) return true;
  const char* d = s->cString();
  size_t p = r.begin, len;
  if (r.startSplit) {
    uint32_t cp = u8::decode(d + p, len);
    if (!f(0xDC00 | (cp & 0x3FF), 1)) return false;
    p += len;
  }
  for (; p < r.end; p += len) {
    uint32_t cp = u8::decode(d + p, len);
    if (!f(cp, cp >= 0x10000 ? 2 : 1)) return false;
  }
  if (r.endSplit) {
    uint32_t cp = u8::decode(d + r.end, len);
    if (!f(0xD7C0 + (cp >> 10), 1)) return false;
  }
  return true;
}

inline bool validRange(const String* s, KRRange r) noexcept {
  return r.location >= 0 && r.length >= 0 && r.location <= s->length() && r.length <= s->length() - r.location;
}

// Builds string objects and changes mutable ones; the only code that touches
// the fields of kr::String.
struct StringImpl {
  // A new immutable string of `size` bytes (plus the NUL), to be filled by the
  // caller and finished by finish(). Null when memory is short.
  static String* allocate(size_t size);
  static String* finish(String* s, KRIndex utf16Length, bool ascii) noexcept;
  // Constants: never freed, hash computed up front.
  static void makeImmortal(String* s) noexcept;
  static char* bytes(String* s) noexcept { return s->data_; }
  // A new immutable string from valid UTF-8 with known properties.
  static String* create(const char* bytes, size_t size, KRIndex utf16Length, bool ascii);
  // From bytes that may be invalid: null when they are not UTF-8.
  static String* createChecked(const char* bytes, size_t size);
  static String* createMutable(const char* bytes, size_t size, KRIndex utf16Length, bool ascii);

  // Mutable strings: replaces bytes [begin, end) by the given valid UTF-8.
  // Does nothing (and answers false) for an immutable string.
  static bool replaceBytes(String* s, size_t begin, size_t end, std::string_view text);
  static bool replaceAll(String* s, std::string_view text) { return replaceBytes(s, 0, s->size_, text); }
  static String* mutableTarget(KRMutableStringRef s) noexcept { return s && s->isMutable() ? s : nullptr; }
};

// The shared empty string (immortal; the caller owns a reference).
KRStringRef copyEmptyString() noexcept;

// Formatting into UTF-8 text.
// With objects, each %@ conversion also records its object and the byte
// range it wrote (padding included).
void appendFormat(std::string& out, std::string_view format, va_list args,
                  std::vector<FormattedObject>* objects = nullptr);

}  // namespace kr
