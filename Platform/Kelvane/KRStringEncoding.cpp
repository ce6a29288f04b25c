// Conversions between strings and the supported encodings: UTF-8, ASCII,
// ISO Latin-1, Windows Latin-1, the 8-bit Western encoding of four-character
// codes, UTF-16 and UTF-32 in either byte order.
#include "KRStringPrivate.h"

#include <algorithm>
#include <array>
#include <bit>

namespace kr {
namespace {

// The 8-bit Western encoding: bytes 0x80-0xFF. Byte 0xF0 is a private-use character.
constexpr uint16_t kRomanHigh[128] = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1,  // 80
    0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5, 0x00E7, 0x00E9, 0x00E8,  // 88
    0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3,  // 90
    0x00F2, 0x00F4, 0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC,  // 98
    0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6, 0x00DF,  // A0
    0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8,  // A8
    0x221E, 0x00B1, 0x2264, 0x2265, 0x00A5, 0x00B5, 0x2202, 0x2211,  // B0
    0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8,  // B8
    0x00BF, 0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB,  // C0
    0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5, 0x0152, 0x0153,  // C8
    0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA,  // D0
    0x00FF, 0x0178, 0x2044, 0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02,  // D8
    0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1,  // E0
    0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4,  // E8
    0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9, 0x0131, 0x02C6, 0x02DC,  // F0
    0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7,  // F8
};

// Windows Latin-1: bytes 0x80-0x9F (0 where the byte is undefined); the rest
// is ISO Latin-1.
constexpr uint16_t kWindowsC1[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,       // 88
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,  // 98
};

// One row of the code point to byte tables that encodeOne() uses.
struct Reverse {
  uint16_t codePoint;
  uint8_t byte;
};

// Code point -> byte for the table's entries, sorted for binary search.
template <size_t N>
std::array<Reverse, N> reverseOf(const uint16_t (&table)[N], uint8_t firstByte) {
  std::array<Reverse, N> r{};
  for (size_t i = 0; i < N; ++i) r[i] = {table[i], uint8_t(firstByte + i)};
  std::sort(r.begin(), r.end(), [](Reverse a, Reverse b) { return a.codePoint < b.codePoint; });
  return r;
}

template <size_t N>
int lookup(const std::array<Reverse, N>& r, uint32_t cp) {
  auto it = std::lower_bound(r.begin(), r.end(), cp, [](Reverse e, uint32_t c) { return e.codePoint < c; });
  return it != r.end() && it->codePoint == cp && cp != 0 ? it->byte : -1;
}

enum class Form { UTF8, ASCII, Latin1, WindowsLatin1, Roman, UTF16, UTF32, Unsupported };

struct Encoding {
  // The defaults are what describe() returns for an encoding it does not know, so callers test
  // form for Unsupported before converting.
  Form form = Form::Unsupported;
  bool bigEndian = false;
  bool unmarked = false;  // UTF-16/UTF-32 without a stated byte order
};

constexpr bool kHostBig = std::endian::native == std::endian::big;

// Unmarked UTF-16 and UTF-32 begin with the host's byte order; settleByteOrder() may change it
// when reading. The single-byte forms and UTF-8 leave both flags false.
Encoding describe(KRStringEncoding e) {
  switch (e) {
    case kKRStringEncodingUTF8: return {Form::UTF8};
    case kKRStringEncodingASCII: return {Form::ASCII};
    case kKRStringEncodingISOLatin1: return {Form::Latin1};
    case kKRStringEncodingWindowsLatin1: return {Form::WindowsLatin1};
    case kKRStringEncodingMacRoman: return {Form::Roman};
    case kKRStringEncodingUTF16: return {Form::UTF16, kHostBig, true};
    case kKRStringEncodingUTF16BE: return {Form::UTF16, true};
    case kKRStringEncodingUTF16LE: return {Form::UTF16, false};
    case kKRStringEncodingUTF32: return {Form::UTF32, kHostBig, true};
    case kKRStringEncodingUTF32BE: return {Form::UTF32, true};
    case kKRStringEncodingUTF32LE: return {Form::UTF32, false};
    default: return {};
  }
}

// ---- Decoding --------------------------------------------------------------------
// A decoder yields code points: next() answers 1 with a code point, 0 at the
// end and -1 for invalid input.

struct ByteTableDecoder {
  const uint8_t* p;
  const uint8_t* end;
  Form form;
  int next(uint32_t& cp) {
    if (p == end) return 0;
    uint8_t b = *p++;
    if (b < 0x80) {
      cp = b;
    } else if (form == Form::ASCII) {
      return -1;
    } else if (form == Form::Roman) {
      cp = kRomanHigh[b - 0x80];
    } else if (form == Form::WindowsLatin1 && b < 0xA0) {
      cp = kWindowsC1[b - 0x80];
      // A zero entry marks a byte the encoding leaves undefined, and that makes the whole input
      // invalid.
      if (!cp) return -1;
    } else {
      cp = b;
    }
    return 1;
  }
};

struct UTF16Decoder {
  const uint8_t* p;
  const uint8_t* end;
  bool big;
  // Assembles the unit byte by byte, so the input needs no alignment and the host's byte order
  // plays no part.
  uint16_t unit(const uint8_t* q) const { return big ? uint16_t(q[0] << 8 | q[1]) : uint16_t(q[1] << 8 | q[0]); }
  int next(uint32_t& cp) {
    // The end is tested by equality while p moves two bytes at a time, so the byte count must be
    // even. KRStringCreateWithBytes checks that first.
    if (p == end) return 0;
    uint16_t u = unit(p);
    p += 2;
    if (u < 0xD800 || u > 0xDFFF) {
      cp = u;
      return 1;
    }
    // A low surrogate on its own, or a high one at the end of the input, is an error: the strings
    // store UTF-8, which cannot hold half a pair.
    if (u > 0xDBFF || p == end) return -1;
    uint16_t v = unit(p);
    if (v < 0xDC00 || v > 0xDFFF) return -1;
    p += 2;
    // Each half carries ten bits above the 0x10000 offset. D83D DE00 gives 0x10000 + (0x3D << 10)
    // + 0x200 = U+1F600.
    cp = 0x10000 + ((uint32_t(u) - 0xD800) << 10) + (v - 0xDC00);
    return 1;
  }
};

// The same pairing rules as UTF16Decoder, for units already in host order and properly aligned.
struct UniCharDecoder {
  const UniChar* p;
  const UniChar* end;
  int next(uint32_t& cp) {
    if (p == end) return 0;
    uint16_t u = *p++;
    if (u < 0xD800 || u > 0xDFFF) {
      cp = u;
      return 1;
    }
    if (u > 0xDBFF || p == end || *p < 0xDC00 || *p > 0xDFFF) return -1;
    cp = 0x10000 + ((uint32_t(u) - 0xD800) << 10) + (*p++ - 0xDC00);
    return 1;
  }
};

// Steps four bytes at a time and stops on equality, so the byte count must be a multiple of four.
// Values that are not Unicode scalars are reported as invalid.
struct UTF32Decoder {
  const uint8_t* p;
  const uint8_t* end;
  bool big;
  int next(uint32_t& cp) {
    if (p == end) return 0;
    cp = big ? uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]
             : uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
    p += 4;
    return u8::isScalar(cp) ? 1 : -1;
  }
};

// Two passes: measure (and validate), then write into a string of the exact size.
template <class Decoder>
String* build(Decoder d) {
  // Measuring works on a copy of the decoder, which leaves d at the start for the writing pass.
  Decoder measure = d;
  size_t bytes = 0;
  KRIndex units = 0;
  bool ascii = true;
  uint32_t cp;
  int r;
  while ((r = measure.next(cp)) > 0) {
    bytes += u8::encodedLength(cp);
    units += cp >= 0x10000 ? 2 : 1;
    ascii = ascii && cp < 0x80;
  }
  // Invalid input is turned away before anything is allocated, so the second pass meets only code
  // points already checked and needs no error path.
  if (r < 0) return nullptr;
  // The shared empty string is used here too, so no zero-size string is allocated.
  if (bytes == 0) return const_cast<String*>(copyEmptyString());
  String* s = StringImpl::allocate(bytes);
  if (!s) return nullptr;
  char* out = StringImpl::bytes(s);
  while (d.next(cp) > 0) out += u8::encode(cp, out);
  return StringImpl::finish(s, units, ascii);
}

bool startsWith(const uint8_t* p, size_t n, std::initializer_list<uint8_t> prefix) {
  // The size test comes first, so short input, including a null pointer with zero bytes, is never
  // read.
  return n >= prefix.size() && std::equal(prefix.begin(), prefix.end(), p);
}

// Settles the byte order of unmarked UTF-16/UTF-32. Only an external
// representation carries a byte-order mark (consumed here; big-endian without
// one); otherwise the bytes are in host order and a leading U+FEFF is text, so
// that what KRStringGetBytes writes always reads back unchanged.
void settleByteOrder(Encoding& e, const uint8_t*& p, size_t& n, bool external) {
  // Encodings that name their byte order skip this. A leading U+FEFF in them is kept as text, even
  // in an external representation.
  if (!e.unmarked || !external) return;
  const bool utf16 = e.form == Form::UTF16;
  if (utf16 ? startsWith(p, n, {0xFE, 0xFF}) : startsWith(p, n, {0, 0, 0xFE, 0xFF})) {
    e.bigEndian = true;
  } else if (utf16 ? startsWith(p, n, {0xFF, 0xFE}) : startsWith(p, n, {0xFF, 0xFE, 0, 0})) {
    e.bigEndian = false;
  } else {
    e.bigEndian = true;
    // Without a mark no bytes are consumed, so the return skips the adjustment of p and n.
    return;
  }
  // Removing a mark takes away one whole unit, so the caller's check that n is a multiple of the
  // unit size gives the same answer before and after. FE FF 00 41 becomes 00 41 in big-endian
  // order, which is "A".
  size_t mark = utf16 ? 2 : 4;
  p += mark;
  n -= mark;
}

// ---- Encoding ----------------------------------------------------------------------

// Writes one code point (or a lone surrogate) in the encoding; returns the
// bytes written, 0 when the encoding cannot represent it.
size_t encodeOne(const Encoding& e, uint32_t cp, uint8_t* out) {
  // The reverse tables are built on first use and shared by later calls; initialization of local
  // statics is thread-safe.
  static const auto roman = reverseOf(kRomanHigh, 0x80);
  static const auto windows = reverseOf(kWindowsC1, 0x80);
  const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
  switch (e.form) {
    case Form::UTF8:
      // A lone surrogate comes from a range that cuts a pair. UTF-8 and UTF-32 have no form for
      // it, while UTF-16 writes it as a plain unit.
      return surrogate ? 0 : u8::encode(cp, reinterpret_cast<char*>(out));
    case Form::ASCII:
      return cp < 0x80 ? (out[0] = uint8_t(cp), 1) : 0;
    case Form::Latin1:
      return cp < 0x100 ? (out[0] = uint8_t(cp), 1) : 0;
    case Form::WindowsLatin1:
    case Form::Roman: {
      // These code points equal their byte and need no lookup. In Windows Latin-1, U+0080 to
      // U+009F are left out on purpose: those byte values stand for other characters, so such
      // control characters fail in the lookup.
      if (cp < 0x80 || (e.form == Form::WindowsLatin1 && cp >= 0xA0 && cp < 0x100)) {
        out[0] = uint8_t(cp);
        return 1;
      }
      int b = e.form == Form::Roman ? lookup(roman, cp) : lookup(windows, cp);
      return b < 0 ? 0 : (out[0] = uint8_t(b), 1);
    }
    case Form::UTF16: {
      auto put = [&](uint8_t* q, uint16_t u) {
        q[e.bigEndian ? 0 : 1] = uint8_t(u >> 8);
        q[e.bigEndian ? 1 : 0] = uint8_t(u);
      };
      if (cp < 0x10000) {
        put(out, uint16_t(cp));
        return 2;
      }
      // The same arithmetic as in KRStringGetCharacters: 0xD7C0 already includes the subtraction
      // of 0x10000.
      put(out, uint16_t(0xD7C0 + (cp >> 10)));
      put(out + 2, uint16_t(0xDC00 | (cp & 0x3FF)));
      return 4;
    }
    case Form::UTF32:
      if (surrogate) return 0;
      // i = 0 is the most significant byte, taken with a shift of 24. It goes to index 0 in
      // big-endian order and to index 3 in little-endian order.
      for (int i = 0; i < 4; ++i) out[e.bigEndian ? i : 3 - i] = uint8_t(cp >> (24 - 8 * i));
      return 4;
    case Form::Unsupported:
      break;
  }
  return 0;
}

}  // namespace
}  // namespace kr

using kr::Encoding;
using kr::Form;
using kr::String;

// Returns null for a negative count, a missing buffer with a nonzero count, an unknown encoding,
// or any invalid sequence; there is no lossy decoding here. A null buffer with a zero count is
// accepted.
KRStringRef KRStringCreateWithBytes(KRAllocatorRef, const uint8_t* bytes, KRIndex numBytes, KRStringEncoding encoding,
                                    Boolean isExternalRepresentation) {
  if (numBytes < 0 || (!bytes && numBytes)) return nullptr;
  size_t n = size_t(numBytes);
  const uint8_t* p = bytes;
  Encoding e = kr::describe(encoding);
  switch (e.form) {
    case Form::UTF8:
      // The mark is dropped only from an external representation. Otherwise EF BB BF stays in the
      // string as U+FEFF.
      if (isExternalRepresentation && kr::startsWith(p, n, {0xEF, 0xBB, 0xBF})) {
        p += 3;
        n -= 3;
      }
      return kr::StringImpl::createChecked(reinterpret_cast<const char*>(p), n);
    case Form::ASCII:
    case Form::Latin1:
    case Form::WindowsLatin1:
    case Form::Roman:
      return kr::build(kr::ByteTableDecoder{p, p + n, e.form});
    case Form::UTF16:
      // Must run before the decoder is built, because it moves p, shortens n and settles
      // e.bigEndian.
      kr::settleByteOrder(e, p, n, isExternalRepresentation);
      if (n % 2) return nullptr;
      return kr::build(kr::UTF16Decoder{p, p + n, e.bigEndian});
    case Form::UTF32:
      kr::settleByteOrder(e, p, n, isExternalRepresentation);
      if (n % 4) return nullptr;
      return kr::build(kr::UTF32Decoder{p, p + n, e.bigEndian});
    case Form::Unsupported:
      break;
  }
  return nullptr;
}

KRStringRef KRStringCreateWithCString(KRAllocatorRef alloc, const char* cStr, KRStringEncoding encoding) {
  if (!cStr) return nullptr;
  // The length comes from strlen, so conversion ends at the first zero byte whatever the encoding.
  // FALSE means that a leading byte-order mark is kept as text.
  return KRStringCreateWithBytes(alloc, reinterpret_cast<const uint8_t*>(cStr), KRIndex(std::strlen(cStr)), encoding,
                                 FALSE);
}

KRStringRef KRStringCreateWithCharacters(KRAllocatorRef, const UniChar* chars, KRIndex numChars) {
  if (numChars < 0 || (!chars && numChars)) return nullptr;
  // Unpaired surrogates give null, as with the byte-based UTF-16 input.
  return kr::build(kr::UniCharDecoder{chars, chars + numChars});
}

// Returns the number of UTF-16 units converted, which is less than range.length when the buffer
// fills up or a character has no form in the encoding and lossByte is 0. usedBufLen receives the
// byte count. With a null buffer nothing is written, so a call can measure the space needed.
KRIndex KRStringGetBytes(KRStringRef str, KRRange range, KRStringEncoding encoding, uint8_t lossByte,
                         Boolean isExternalRepresentation, uint8_t* buffer, KRIndex maxBufLen, KRIndex* usedBufLen) {
  if (usedBufLen) *usedBufLen = 0;
  Encoding e = kr::describe(encoding);
  kr::ByteRange r;
  if (!str || e.form == Form::Unsupported || !kr::locate(str, range, &r)) return 0;
  // A null buffer removes the limit, whatever maxBufLen says. A negative maxBufLen with a real
  // buffer counts as no room.
  const size_t limit = buffer ? size_t(maxBufLen < 0 ? 0 : maxBufLen) : SIZE_MAX;
  size_t used = 0;
  KRIndex converted = 0;

  // An external representation starts with a byte-order mark: always for
  // unmarked UTF-16/UTF-32, and for UTF-8 when the text itself starts with
  // U+FEFF (which a reader would otherwise take for the mark).
  const char* text = str->cString();
  const bool mark = isExternalRepresentation && range.length > 0 &&
                    (e.unmarked || (e.form == Form::UTF8 && !r.startSplit &&
                                    std::string_view(text + r.begin, r.end - r.begin).starts_with("\xEF\xBB\xBF")));

  // UTF-8 of whole characters is a copy that stops at a character boundary.
  if (e.form == Form::UTF8 && !r.startSplit && !r.endSplit && !mark) {
    size_t n = r.end - r.begin;
    const char* p = text + r.begin;
    // Cutting at the limit may land inside a character, so n moves back until p[n] starts one. For
    // "é" (C3 A9) and a limit of 1, p[1] is a continuation byte and n drops to 0. p[n] is readable
    // because n is still below the length of the range.
    if (n > limit) {
      n = limit;
      while (n > 0 && kr::u8::isContinuation(static_cast<unsigned char>(p[n]))) --n;
    }
    if (buffer) std::memcpy(buffer, p, n);
    if (usedBufLen) *usedBufLen = KRIndex(n);
    return n == r.end - r.begin ? range.length : kr::u8::utf16Length(p, n);
  }

  uint8_t tmp[4];
  auto put = [&](const uint8_t* bytes, size_t n) {
    // Writes a character whole or not at all. used never exceeds limit, so the subtraction cannot
    // wrap.
    if (n > limit - used) return false;
    if (buffer) std::memcpy(buffer + used, bytes, n);
    used += n;
    return true;
  };
  if (mark) {
    size_t n = kr::encodeOne(e, 0xFEFF, tmp);
    // If the mark does not fit, nothing is written and usedBufLen keeps the 0 set at the start.
    if (!put(tmp, n)) return 0;
  }
  kr::forEachCodePoint(str, r, range.length, [&](uint32_t cp, int units) {
    size_t n = kr::encodeOne(e, cp, tmp);
    if (n == 0) {
      if (!lossByte) return false;
      // The loss byte is taken as a code point and encoded like any other, so it fills two bytes
      // in UTF-16 and four in UTF-32.
      n = kr::encodeOne(e, lossByte, tmp);
      if (n == 0) {  // a loss byte the encoding itself lacks (above 0x7F in ASCII)
        tmp[0] = lossByte;
        n = 1;
      }
    }
    // units is added only after the bytes have been stored, so the result never counts a character
    // that did not fit. A replaced surrogate pair counts two units though it yields one loss
    // character.
    if (!put(tmp, n)) return false;
    converted += units;
    return true;
  });
  if (usedBufLen) *usedBufLen = KRIndex(used);
  return converted;
}

Boolean KRStringGetCString(KRStringRef str, char* buffer, KRIndex bufferSize, KRStringEncoding encoding) {
  if (!str || !buffer || bufferSize <= 0) return FALSE;
  KRIndex used = 0;
  // One byte of the buffer is held back for the terminator. The loss byte 0 makes conversion stop
  // at the first character the encoding lacks, so the comparison below catches both that and a
  // buffer that is too small.
  KRIndex converted = KRStringGetBytes(str, KRRangeMake(0, str->length()), encoding, 0, FALSE,
                                       reinterpret_cast<uint8_t*>(buffer), bufferSize - 1, &used);
  if (converted != str->length()) {
    // On failure the partial text is discarded and the caller finds an empty C string.
    buffer[0] = 0;
    return FALSE;
  }
  buffer[used] = 0;
  return TRUE;
}

// An upper bound worked out from the unit count alone. Three units in UTF-8 give 9 bytes, which
// covers three 3-byte characters as well as a pair (4 bytes) plus one more unit (3 bytes).
KRIndex KRStringGetMaximumSizeForEncoding(KRIndex length, KRStringEncoding encoding) {
  if (length < 0) return kKRNotFound;
  KRIndex factor;
  switch (kr::describe(encoding).form) {
    case Form::UTF8: factor = 3; break;  // a pair of units is 4 bytes, a single unit at most 3
    case Form::UTF16: factor = 2; break;
    case Form::UTF32: factor = 4; break;
    case Form::Unsupported: return kKRNotFound;
    default: factor = 1; break;
  }
  // Dividing the limit avoids the overflow that multiplying first could cause.
  if (length > PTRDIFF_MAX / factor) return kKRNotFound;
  return length * factor;
}
