#include "Kelvane/KRArray.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"

#include <gtest/gtest.h>
#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/uloc.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace {

using kr::Ref;

Ref<KRStringRef> S(std::string_view utf8) {
  Ref<KRStringRef> s = kr::makeString(utf8);
  EXPECT_TRUE(s) << "not UTF-8: " << utf8;
  return s;
}

// A null string becomes a visible marker, which keeps a refused conversion apart from an empty
// result in the expectations.
std::string T(KRStringRef s) { return s ? std::string(kr::utf8(s)) : std::string("<NULL>"); }

Ref<KRMutableStringRef> M(std::string_view utf8) {
  // A maximum length of 0 sets no limit here: the editing tests grow these strings past their
  // first length.
  return Ref<KRMutableStringRef>::adopt(KRStringCreateMutableCopy(nullptr, 0, S(utf8)));
}

std::vector<UniChar> chars(KRStringRef s, KRRange r) {
  // The buffer starts filled with 0xFFFF so that units the call leaves unwritten can be told from
  // units it read. The out-of-range case below depends on this.
  std::vector<UniChar> out(size_t(r.length), 0xFFFF);
  KRStringGetCharacters(s, r, out.data());
  return out;
}

// ---- Encodings ------------------------------------------------------------------

struct DecodeCase {
  const char* name;
  KRStringEncoding encoding;
  // A std::string with its own length, since UTF-16 and UTF-32 cases hold zero bytes. Those
  // literals need the s suffix, or they would end at the first NUL.
  std::string bytes;
  // Decides what a leading U+FEFF means. When true it is a byte order mark: it picks the order for
  // UTF-16 and UTF-32 and is dropped. When false it stays in the text as a character, and UTF-16
  // of no stated order is read in host order.
  bool external;
  std::optional<std::string> utf8;  // nullopt: the bytes are refused
};

TEST(KRStringEncoding, DecodesValidAndRefusesMalformedInput) {
  using namespace std::string_literals;
  // A hex escape swallows the hex digits after it, hence split literals such as DE before a. In
  // the utf16be pair, D83D gives 3D and DE00 gives 200, so the code point is 10000 + 3D * 400 +
  // 200 = 1F600 in hex, which is F0 9F 98 80 in UTF-8.
  const DecodeCase cases[] = {
      {"utf8", kKRStringEncodingUTF8, "h\xC3\xA9llo \xF0\x9F\x98\x80", false, "h\xC3\xA9llo \xF0\x9F\x98\x80"},
      {"utf8 embedded NUL", kKRStringEncodingUTF8, "a\0b"s, false, "a\0b"s},
      {"utf8 overlong NUL", kKRStringEncodingUTF8, "\xC0\x80", false, std::nullopt},
      {"utf8 overlong 3-byte", kKRStringEncodingUTF8, "\xE0\x80\xAF", false, std::nullopt},
      {"utf8 surrogate", kKRStringEncodingUTF8, "\xED\xA0\x80", false, std::nullopt},
      {"utf8 above U+10FFFF", kKRStringEncodingUTF8, "\xF4\x90\x80\x80", false, std::nullopt},
      {"utf8 truncated", kKRStringEncodingUTF8, "ab\xE2\x82", false, std::nullopt},
      {"utf8 lone continuation", kKRStringEncodingUTF8, "\x80", false, std::nullopt},
      {"utf8 0xFF", kKRStringEncodingUTF8, "\xFF", false, std::nullopt},
      {"utf8 BOM kept", kKRStringEncodingUTF8, "\xEF\xBB\xBFx", false, "\xEF\xBB\xBFx"},
      {"utf8 BOM skipped when external", kKRStringEncodingUTF8, "\xEF\xBB\xBFx", true, "x"},
      {"ascii", kKRStringEncodingASCII, "plain", false, "plain"},
      {"ascii high byte", kKRStringEncodingASCII, "caf\xE9", false, std::nullopt},
      {"latin1", kKRStringEncodingISOLatin1, "caf\xE9 \x80", false, "caf\xC3\xA9 \xC2\x80"},
      {"windows euro", kKRStringEncodingWindowsLatin1, "\x80\x9F\xE9", false, "\xE2\x82\xAC\xC5\xB8\xC3\xA9"},
      {"windows undefined 0x81", kKRStringEncodingWindowsLatin1, "a\x81", false, std::nullopt},
      {"roman", kKRStringEncodingMacRoman, "\x80\xA5\xDB\xF0\xFF", false,
       "\xC3\x84\xE2\x80\xA2\xE2\x82\xAC\xEF\xA3\xBF\xCB\x87"},
      {"four-char code", kKRStringEncodingMacRoman, "APPL", false, "APPL"},
      {"utf16le", kKRStringEncodingUTF16LE, "h\0i\0"s, false, "hi"},
      {"utf16be pair", kKRStringEncodingUTF16BE, "\xD8\x3D\xDE\x00"s, false, "\xF0\x9F\x98\x80"},
      {"utf16le odd length", kKRStringEncodingUTF16LE, "h\0i"s, false, std::nullopt},
      {"utf16le lone high surrogate", kKRStringEncodingUTF16LE, "\x3D\xD8"s, false, std::nullopt},
      {"utf16le lone low surrogate", kKRStringEncodingUTF16LE, "\x00\xDE" "a\0"s, false, std::nullopt},
      {"utf16le reversed pair", kKRStringEncodingUTF16LE, "\x00\xDE\x3D\xD8"s, false, std::nullopt},
      {"utf16 BOM big-endian", kKRStringEncodingUTF16, "\xFE\xFF\0A"s, true, "A"},
      {"utf16 BOM little-endian", kKRStringEncodingUTF16, "\xFF\xFE" "A\0"s, true, "A"},
      {"utf16 second BOM is text", kKRStringEncodingUTF16, "\xFE\xFF\xFE\xFF"s, true, "\xEF\xBB\xBF"},
      {"utf16 unmarked external is big-endian", kKRStringEncodingUTF16, "\0A"s, true, "A"},
      {"utf16 unmarked internal is host order", kKRStringEncodingUTF16, "A\0"s, false, "A"},
      {"utf16 internal keeps U+FEFF", kKRStringEncodingUTF16, "\xFF\xFE" "A\0"s, false, "\xEF\xBB\xBF" "A"},
      {"utf16le keeps U+FEFF", kKRStringEncodingUTF16LE, "\xFF\xFE" "A\0"s, false, "\xEF\xBB\xBF" "A"},
      {"utf32le", kKRStringEncodingUTF32LE, "A\0\0\0\x00\xF6\x01\0"s, false, "A\xF0\x9F\x98\x80"},
      {"utf32be", kKRStringEncodingUTF32BE, "\0\0\0A"s, false, "A"},
      {"utf32 BOM", kKRStringEncodingUTF32, "\0\0\xFE\xFF\0\0\0B"s, true, "B"},
      {"utf32 above U+10FFFF", kKRStringEncodingUTF32LE, "\0\0\x11\0"s, false, std::nullopt},
      {"utf32 surrogate", kKRStringEncodingUTF32LE, "\0\xD8\0\0"s, false, std::nullopt},
      {"utf32 partial unit", kKRStringEncodingUTF32LE, "A\0\0"s, false, std::nullopt},
      {"unsupported encoding", kKRStringEncodingNonLossyASCII, "abc", false, std::nullopt},
      {"empty", kKRStringEncodingUTF16LE, "", false, ""},
  };
  for (const auto& c : cases) {
    Ref<KRStringRef> s = kr::adopt(KRStringCreateWithBytes(nullptr, reinterpret_cast<const uint8_t*>(c.bytes.data()),
                                                           KRIndex(c.bytes.size()), c.encoding, c.external));
    if (!c.utf8) {
      EXPECT_FALSE(s) << c.name << " gave " << T(s);
    } else {
      ASSERT_TRUE(s) << c.name;
      EXPECT_EQ(T(s), *c.utf8) << c.name;
      EXPECT_EQ(KRStringGetLength(s), KRIndex(kr::makeString(*c.utf8)->length())) << c.name;
    }
  }
}

// Returns the bytes of the whole string in one encoding, or a marker text when conversion stopped
// early. converted counts UTF-16 units and used counts bytes, so completeness is judged by
// comparing converted with the length of s, not with the size of out.
std::string encode(KRStringRef s, KRStringEncoding e, uint8_t loss = 0, bool external = false) {
  KRIndex used = 0;
  KRRange all = KRRangeMake(0, KRStringGetLength(s));
  // With no buffer the call just reports in used how many bytes it would write. That sizes out for
  // the second call, which takes the old value of used as its limit and then overwrites it.
  KRStringGetBytes(s, all, e, loss, external, nullptr, 0, &used);
  std::string out(size_t(used), '\0');
  KRIndex converted = KRStringGetBytes(s, all, e, loss, external, reinterpret_cast<uint8_t*>(out.data()), used, &used);
  out.resize(size_t(used));
  return converted == all.length ? out : "<partial>";
}

TEST(KRStringEncoding, EveryEightBitByteRoundTrips) {
  // Each byte decodes to one character and encodes back to the same byte
  // (Windows Latin-1 has five undefined bytes).
  for (KRStringEncoding e : {kKRStringEncodingMacRoman, kKRStringEncodingISOLatin1, kKRStringEncodingWindowsLatin1}) {
    int decoded = 0;
    for (int b = 0; b < 256; ++b) {
      uint8_t byte = uint8_t(b);
      Ref<KRStringRef> s = kr::adopt(KRStringCreateWithBytes(nullptr, &byte, 1, e, FALSE));
      // Undefined bytes give null and are skipped, so the count after the loop is what catches a
      // decoder that refuses too much: 256 less the five undefined bytes leaves 251 for Windows
      // Latin-1.
      if (!s) continue;
      ++decoded;
      EXPECT_EQ(KRStringGetLength(s), 1) << e << " byte " << b;
      EXPECT_EQ(encode(s, e), std::string(1, char(byte))) << e << " byte " << b;
    }
    EXPECT_EQ(decoded, e == kKRStringEncodingWindowsLatin1 ? 251 : 256) << e;
  }
}

TEST(KRStringEncoding, RoundTripsThroughEveryEncoding) {
  // "Grüße € 😀 z" after a leading U+FEFF, which must survive as a character.
  Ref<KRStringRef> text = S("\xEF\xBB\xBFGr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80 z");
  for (KRStringEncoding e : {kKRStringEncodingUTF8, kKRStringEncodingUTF16, kKRStringEncodingUTF16BE,
                             kKRStringEncodingUTF16LE, kKRStringEncodingUTF32, kKRStringEncodingUTF32BE,
                             kKRStringEncodingUTF32LE}) {
    for (bool external : {false, true}) {
      // Both directions get the same external flag because they must agree on the mark. External
      // UTF-8 decoding drops one leading U+FEFF, so external encoding has to write one ahead of
      // the text's own, or that character would be lost on the way back.
      std::string bytes = encode(text, e, 0, external);
      Ref<KRStringRef> back = kr::adopt(KRStringCreateWithBytes(
          nullptr, reinterpret_cast<const uint8_t*>(bytes.data()), KRIndex(bytes.size()), e, external));
      EXPECT_TRUE(KREqual(back, text)) << std::hex << e << " external " << external << ": " << T(back);
    }
  }
  EXPECT_EQ(encode(S("\xC3\x84\xE2\x80\xA2"), kKRStringEncodingMacRoman), "\x80\xA5");
  EXPECT_EQ(encode(S("\xE2\x82\xAC"), kKRStringEncodingWindowsLatin1), "\x80");
  // ASCII has no U+FEFF, so with no loss byte the conversion stops at the first character. With a
  // loss byte, five characters are replaced, and the emoji gives one question mark although it
  // fills two units.
  EXPECT_EQ(encode(text, kKRStringEncodingASCII), "<partial>");
  EXPECT_EQ(encode(text, kKRStringEncodingASCII, '?'), "?Gr??e ? ? z") << "one loss byte per character";
  EXPECT_EQ(encode(S("A"), kKRStringEncodingUTF16, 0, true).size(), 4u) << "a mark, then the unit";
}

// ---- UTF-16 ranges ------------------------------------------------------------------

TEST(KRStringUTF16, IndicesCountCodeUnitsAcrossSurrogatePairs) {
  Ref<KRStringRef> s = S("a\xF0\x9F\x98\x80\xC3\xA9" "b");  // a 😀 é b: units a D83D DE00 E9 b
  ASSERT_EQ(KRStringGetLength(s), 5);
  const UniChar expected[] = {'a', 0xD83D, 0xDE00, 0xE9, 'b'};
  for (KRIndex i = 0; i < 5; ++i) EXPECT_EQ(KRStringGetCharacterAtIndex(s, i), expected[i]) << i;
  // An index outside the string reads as 0, the same value an embedded NUL gives, so callers must
  // check the length to tell them apart.
  EXPECT_EQ(KRStringGetCharacterAtIndex(s, 5), 0);
  EXPECT_EQ(KRStringGetCharacterAtIndex(s, -1), 0);

  // Reading units may begin or end inside a surrogate pair: the units are copied as they stand, so
  // {2, 2} starts with the low half DE00.
  struct {
    KRRange range;
    std::vector<UniChar> units;
  } reads[] = {
      {{1, 2}, {0xD83D, 0xDE00}}, {{2, 2}, {0xDE00, 0xE9}}, {{1, 1}, {0xD83D}},
      {{2, 1}, {0xDE00}},         {{0, 5}, {'a', 0xD83D, 0xDE00, 0xE9, 'b'}},
  };
  for (auto& r : reads) EXPECT_EQ(chars(s, r.range), r.units) << r.range.location << "+" << r.range.length;
  EXPECT_EQ(chars(s, {4, 2}), std::vector<UniChar>(2, 0xFFFF)) << "outside the string: nothing written";

  // Making a substring is stricter than reading units, since the result must be a string of its
  // own. {2, 1} is a lone low half and {0, 2} ends after a high half, so both are refused; {5, 0}
  // at the very end is valid and empty.
  struct {
    KRRange range;
    const char* utf8;  // nullptr: refused
  } cuts[] = {
      {{1, 2}, "\xF0\x9F\x98\x80"}, {{2, 1}, nullptr}, {{0, 2}, nullptr}, {{3, 2}, "\xC3\xA9" "b"},
      {{5, 0}, ""},                 {{4, 2}, nullptr}, {{-1, 1}, nullptr},
  };
  for (auto& c : cuts) {
    Ref<KRStringRef> sub = kr::adopt(KRStringCreateWithSubstring(nullptr, s, c.range));
    if (c.utf8)
      EXPECT_EQ(T(sub), c.utf8) << c.range.location;
    else
      EXPECT_FALSE(sub) << c.range.location << "+" << c.range.length;
  }
  Ref<KRStringRef> whole = kr::adopt(KRStringCreateWithSubstring(nullptr, s, KRRangeMake(0, 5)));
  EXPECT_EQ(whole.get(), s.get()) << "the whole of an immutable string is the string";
}

TEST(KRStringUTF16, GetBytesStopsAtCharactersAndReportsBytesNeeded) {
  Ref<KRStringRef> s = S("a\xF0\x9F\x98\x80" "b");  // a 😀 b
  struct {
    KRRange range;
    KRStringEncoding encoding;
    // Byte written for a character that cannot be encoded, or 0 to stop there instead. A half pair
    // at the edge of the range counts as such a character for UTF-8, while the UTF-16 encodings
    // can carry it unchanged.
    uint8_t loss;
    // Room in bytes. A character is written whole or not at all: with room for 3, a takes 1 byte
    // and the emoji would need 4 more, so the call stops after 1 unit; with room for 5 it gets
    // through 3 units.
    KRIndex maxLen;
    KRIndex converted;
    std::string bytes;
  } cases[] = {
      {{0, 4}, kKRStringEncodingUTF8, 0, 100, 4, "a\xF0\x9F\x98\x80" "b"},
      {{0, 4}, kKRStringEncodingUTF8, 0, 3, 1, "a"},
      {{0, 4}, kKRStringEncodingUTF8, 0, 5, 3, "a\xF0\x9F\x98\x80"},
      {{1, 2}, kKRStringEncodingUTF8, 0, 100, 2, "\xF0\x9F\x98\x80"},
      {{2, 2}, kKRStringEncodingUTF8, 0, 100, 0, ""},
      {{2, 2}, kKRStringEncodingUTF8, '?', 100, 2, "?b"},
      {{0, 2}, kKRStringEncodingUTF8, '?', 100, 2, "a?"},
      {{2, 1}, kKRStringEncodingUTF16LE, 0, 100, 1, std::string("\x00\xDE", 2)},
      {{1, 1}, kKRStringEncodingUTF16BE, 0, 100, 1, "\xD8\x3D"},
      {{0, 4}, kKRStringEncodingUTF16BE, 0, 3, 1, std::string("\0a", 2)},
      {{0, 4}, kKRStringEncodingISOLatin1, 0, 100, 1, "a"},
      {{0, 4}, kKRStringEncodingISOLatin1, '*', 100, 4, "a*b"},
      {{0, 4}, kKRStringEncodingUTF32BE, 0, 7, 1, std::string("\0\0\0a", 4)},
      {{3, 2}, kKRStringEncodingUTF8, 0, 100, 0, ""},
  };
  for (auto& c : cases) {
    uint8_t buf[100];
    // Starts at an impossible byte count, so a path that leaves it unset cannot pass for one that
    // wrote nothing; the range outside the string must still report 0.
    KRIndex used = -1;
    KRIndex n = KRStringGetBytes(s, c.range, c.encoding, c.loss, FALSE, buf, c.maxLen, &used);
    EXPECT_EQ(n, c.converted) << c.range.location << "+" << c.range.length << " enc " << c.encoding;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), size_t(used)), c.bytes) << c.range.location;
  }
  KRIndex needed = 0;
  EXPECT_EQ(KRStringGetBytes(s, KRRangeMake(0, 4), kKRStringEncodingUTF8, 0, FALSE, nullptr, 0, &needed), 4);
  EXPECT_EQ(needed, 6);
  EXPECT_EQ(KRStringGetBytes(s, KRRangeMake(0, 4), kKRStringEncodingUTF16, 0, TRUE, nullptr, 0, &needed), 4);
  EXPECT_EQ(needed, 10) << "mark plus four units";
}

TEST(KRStringUTF16, CharactersRoundTripAndLoneSurrogatesAreRefused) {
  const UniChar good[] = {'x', 0xD83D, 0xDE00, 0x20AC};
  Ref<KRStringRef> s = kr::adopt(KRStringCreateWithCharacters(nullptr, good, 4));
  EXPECT_EQ(T(s), "x\xF0\x9F\x98\x80\xE2\x82\xAC");
  EXPECT_EQ(chars(s, {0, 4}), std::vector<UniChar>(good, good + 4));
  const UniChar lone[] = {'x', 0xD83D};
  // The units end in a high half without its partner; creation is refused as a whole and the text
  // is not shortened to x.
  EXPECT_FALSE(kr::adopt(KRStringCreateWithCharacters(nullptr, lone, 2)));
  EXPECT_EQ(T(kr::adopt(KRStringCreateWithCharacters(nullptr, nullptr, 0))), "");
}

TEST(KRStringUTF16, InlineBufferReadsForwardAndBackward) {
  std::string text;
  // Builds 10 emoji, 12 accented letters and 48 plain ones, so 80 units in 70 characters. The
  // mixed widths make unit index, character index and byte offset drift apart.
  for (int i = 0; i < 70; ++i) text += i % 7 == 3 ? "\xF0\x9F\x98\x80" : i % 5 == 0 ? "\xC3\xA9" : "q";
  Ref<KRStringRef> s = S(text);
  const KRIndex n = KRStringGetLength(s);
  // The second range starts at unit 3, the high half of the first emoji, and stops two units short
  // of the end, so buffer indices differ from string indices.
  for (KRRange range : {KRRangeMake(0, n), KRRangeMake(3, n - 5)}) {
    KRStringInlineBuffer buf;
    KRStringInitInlineBuffer(s, &buf, range);
    EXPECT_EQ(buf.directCStringBuffer, nullptr);
    for (KRIndex i = 0; i < range.length; ++i)
      ASSERT_EQ(KRStringGetCharacterFromInlineBuffer(&buf, i), KRStringGetCharacterAtIndex(s, range.location + i)) << i;
    // Reading from the end back to the start catches a buffer that can refill just in the forward
    // direction. The index is lowered in the condition, so the loop visits length - 1 down to 0.
    for (KRIndex i = range.length; i-- > 0;)
      ASSERT_EQ(KRStringGetCharacterFromInlineBuffer(&buf, i), KRStringGetCharacterAtIndex(s, range.location + i)) << i;
    EXPECT_EQ(KRStringGetCharacterFromInlineBuffer(&buf, range.length), 0);
  }
  KRStringInlineBuffer ascii;
  Ref<KRStringRef> a = S("Info.plist");
  KRStringInitInlineBuffer(a, &ascii, KRRangeMake(5, 5));
  // For ASCII text the buffer points at the start of the string's own bytes, not at the range.
  // Index 0 must therefore add the range location 5 to reach the p of plist. The pointer is
  // borrowed, so the string has to outlive the buffer.
  EXPECT_EQ(ascii.directCStringBuffer, KRStringGetCStringPtr(a, kKRStringEncodingUTF8));
  EXPECT_EQ(KRStringGetCharacterFromInlineBuffer(&ascii, 0), 'p');
}

// ---- C strings, values -------------------------------------------------------------

TEST(KRStringAccess, CStringsAndPointers) {
  Ref<KRStringRef> ascii = S("abc");
  Ref<KRStringRef> accented = S("\xC3\x84pfel");  // Äpfel
  EXPECT_NE(KRStringGetCStringPtr(ascii, kKRStringEncodingASCII), nullptr);
  EXPECT_NE(KRStringGetCStringPtr(ascii, kKRStringEncodingMacRoman), nullptr);
  EXPECT_EQ(KRStringGetCStringPtr(accented, kKRStringEncodingASCII), nullptr);
  EXPECT_STREQ(KRStringGetCStringPtr(accented, kKRStringEncodingUTF8), "\xC3\x84pfel");
  EXPECT_EQ(KRStringGetCStringPtr(ascii, kKRStringEncodingUTF16), nullptr);

  char buf[8];
  // The text takes 6 bytes in UTF-8 and the NUL makes 7, so 7 is the smallest size that works. In
  // Mac Roman the first letter is one byte, so 5 bytes plus the NUL are enough.
  EXPECT_TRUE(KRStringGetCString(accented, buf, 7, kKRStringEncodingUTF8));
  EXPECT_STREQ(buf, "\xC3\x84pfel");
  EXPECT_FALSE(KRStringGetCString(accented, buf, 6, kKRStringEncodingUTF8)) << "no room for the NUL";
  EXPECT_TRUE(KRStringGetCString(accented, buf, 8, kKRStringEncodingMacRoman));
  EXPECT_STREQ(buf, "\x80pfel");
  EXPECT_FALSE(KRStringGetCString(S("\xF0\x9F\x98\x80"), buf, 8, kKRStringEncodingISOLatin1));

  // Three bytes per unit is the UTF-8 worst case: a character of four bytes uses up two units.
  EXPECT_EQ(KRStringGetMaximumSizeForEncoding(10, kKRStringEncodingUTF8), 30);
  EXPECT_EQ(KRStringGetMaximumSizeForEncoding(10, kKRStringEncodingUTF16LE), 20);
  EXPECT_EQ(KRStringGetMaximumSizeForEncoding(10, kKRStringEncodingMacRoman), 10);
  // Four bytes per unit would overflow the index type here, and the result must say so instead of
  // wrapping to a wrong size.
  EXPECT_EQ(KRStringGetMaximumSizeForEncoding(PTRDIFF_MAX / 2, kKRStringEncodingUTF32), kKRNotFound);
}

TEST(KRStringAccess, NumericValues) {
  // Parsing skips leading blanks and stops at the first character that does not fit, giving 0 if
  // nothing did. Integers clamp to the int32_t limits, so 99999999999 becomes INT32_MAX while the
  // double keeps it. The two readers differ on 0x10: the integer stops at x and gives 0, the
  // double reads hexadecimal and gives 16.
  struct {
    const char* text;
    int32_t intValue;
    double doubleValue;
  } cases[] = {
      {"42", 42, 42.0},           {"  -17abc", -17, -17.0},      {"+5", 5, 5.0},
      {"abc", 0, 0.0},            {"", 0, 0.0},                  {"99999999999", INT32_MAX, 99999999999.0},
      {"-99999999999", INT32_MIN, -99999999999.0},               {"3.75", 3, 3.75},
      {" -2e3", -2, -2000.0},     {"0x10", 0, 16.0},
  };
  for (auto& c : cases) {
    EXPECT_EQ(KRStringGetIntValue(S(c.text)), c.intValue) << c.text;
    EXPECT_DOUBLE_EQ(KRStringGetDoubleValue(S(c.text)), c.doubleValue) << c.text;
  }
}

// ---- Identity: equality, hash, constants ------------------------------------------------

TEST(KRStringIdentity, EqualTextsAreEqualAndHashAlikeWhateverTheirOrigin) {
  const uint8_t latin1[] = {'c', 'a', 'f', 0xE9};
  const UniChar units[] = {'c', 'a', 'f', 0xE9};
  Ref<KRStringRef> a = S("caf\xC3\xA9");
  Ref<KRStringRef> b = kr::adopt(KRStringCreateWithBytes(nullptr, latin1, 4, kKRStringEncodingISOLatin1, FALSE));
  Ref<KRStringRef> c = kr::adopt(KRStringCreateWithCharacters(nullptr, units, 4));
  Ref<KRMutableStringRef> m = M("caf");
  KRStringAppendCString(m, "\xC3\xA9", kKRStringEncodingUTF8);
  for (KRStringRef other : {b.get(), c.get(), static_cast<KRStringRef>(m.get()), KRSTR("caf\xC3\xA9")}) {
    EXPECT_TRUE(KREqual(a, other));
    EXPECT_EQ(KRHash(a), KRHash(other));
  }
  // A plain e plus U+0301 looks the same as the single character but is other text;
  // kKRCompareNonliteral is the comparison option that treats them as equal.
  EXPECT_FALSE(KREqual(a, S("cafe\xCC\x81"))) << "equality does not normalise";
  EXPECT_EQ(KRGetTypeID(m), KRStringGetTypeID());
}

TEST(KRStringIdentity, HashIsFixed) {
  // Stored hashes depend on these values: the function must never change.
  EXPECT_EQ(kr::hashString(""), 0x499927aa3617294dull);
  EXPECT_EQ(kr::hashString("a"), 0x515429c5d34c3b5dull);
  EXPECT_EQ(kr::hashString("Info.plist"), 0x50185fa70dcb036bull);
  EXPECT_EQ(kr::hashString("com.orvane.Quaybell.database"), 0x97b4ad85b001109full);
  // The object's hash is the hash of its UTF-8 text, which lets code without a string object
  // compute the same value.
  EXPECT_EQ(KRHash(S("Info.plist")), kr::hashString("Info.plist"));
  // Every length class of the tail differs from its neighbours.
  std::string text = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::vector<KRHashCode> seen;
  // Hashes the 37 prefixes from length 0 to 36. They are sorted afterwards because std::unique
  // finds just neighbouring duplicates; it returns the end when there are none.
  for (size_t n = 0; n <= text.size(); ++n) seen.push_back(kr::hashString(std::string_view(text).substr(0, n)));
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
}

TEST(KRStringIdentity, ConstantsAreInternedAndImmortal) {
  KRStringRef a = KRSTR("Quaybell constant");
  KRStringRef b = kr::constantString("Quaybell constant");
  EXPECT_EQ(a, b);
  for (int i = 0; i < 3; ++i) KRRelease(a);  // over-release must not free a constant
  EXPECT_EQ(T(a), "Quaybell constant");
  Ref<KRStringRef> d = kr::adopt(KRCopyDescription(a));
  EXPECT_EQ(d.get(), a) << "a string describes itself";
  Ref<KRMutableStringRef> m = M("mutable");
  // Describing m by itself would let the description change with later edits, hence the copy.
  Ref<KRStringRef> md = kr::adopt(KRCopyDescription(m));
  EXPECT_NE(md.get(), static_cast<KRStringRef>(m.get())) << "a mutable string is described by a copy";
  EXPECT_EQ(T(md), "mutable");
  EXPECT_FALSE(kr::makeString("\xFF"));
  EXPECT_EQ(kr::utf8(nullptr), "");
}

// The constants' table grows past its first size and keeps every constant
// it had: texts asked for again, from other buffers, give the same strings,
// and distinct texts distinct ones, empty and long texts included. A literal
// that is not UTF-8 gets the constant of its lossy form, the same each time.
TEST(KRStringIdentity, ConstantsStayUniqueAsTheirTableGrows) {
  const auto textOf = [](int i) { return "constant number " + std::to_string(i) + std::string(size_t(i % 40), 'x'); };
  constexpr int kCount = 5000;
  std::vector<KRStringRef> first;
  for (int i = 0; i < kCount; ++i) first.push_back(kr::constantString(textOf(i).c_str()));
  for (int i = 0; i < kCount; ++i) {
    const std::string again = textOf(i);
    ASSERT_EQ(kr::constantString(again.c_str()), first[size_t(i)]) << again;
    ASSERT_EQ(T(first[size_t(i)]), again);
  }
  std::vector<KRStringRef> sorted = first;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
  EXPECT_EQ(kr::constantString(""), kr::constantString(std::string().c_str()));
  EXPECT_EQ(KRStringGetLength(kr::constantString("")), 0);
  const std::string lossy = "bad \xFF byte";
  KRStringRef bad = kr::constantString(lossy.c_str());
  EXPECT_EQ(T(bad), "bad \xEF\xBF\xBD byte");
  EXPECT_EQ(kr::constantString(std::string(lossy).c_str()), bad);
  EXPECT_EQ(KRHash(bad), kr::hashString("bad \xEF\xBF\xBD byte"));
  EXPECT_EQ(KRStringGetLength(bad), 10);
  // The UTF-16 length and the ASCII flag of a constant, as of any string.
  struct Shape {
    const char* text;
    KRIndex length;
    bool ascii;
  };
  for (const Shape& c : {Shape{"plain ascii text, longer than a word", 36, true},
                         Shape{"caf\xC3\xA9 \xF0\x9F\x98\x80", 7, false},
                         Shape{"\xE2\x82\xAC", 1, false}}) {
    KRStringRef k = kr::constantString(c.text);
    EXPECT_EQ(KRStringGetLength(k), c.length) << c.text;
    EXPECT_EQ(KRStringGetCStringPtr(k, kKRStringEncodingASCII) != nullptr, c.ascii) << c.text;
    EXPECT_EQ(KRStringGetLength(k), kr::makeString(c.text)->length()) << c.text;
  }
}

// ---- Mutation -------------------------------------------------------------------------

TEST(KRStringMutation, EditsCountUTF16UnitsAndRefuseSplitPairs) {
  struct Case {
    const char* name;
    const char* start;
    void (*edit)(KRMutableStringRef);
    // Refused edits leave the text alone, so their result equals start: an insert at 2 or a delete
    // of {1, 1} would cut the emoji at units 1 and 2. An insert at 3 is just past the pair and
    // goes through.
    const char* result;
  };
  static const Case cases[] = {
      {"append", "ab", [](KRMutableStringRef s) { KRStringAppend(s, KRSTR("\xF0\x9F\x98\x80")); }, "ab\xF0\x9F\x98\x80"},
      {"append itself", "ab\xC3\xA9", [](KRMutableStringRef s) { KRStringAppend(s, s); }, "ab\xC3\xA9" "ab\xC3\xA9"},
      {"append latin1", "x", [](KRMutableStringRef s) { KRStringAppendCString(s, "\xE9", kKRStringEncodingISOLatin1); },
       "x\xC3\xA9"},
      {"append invalid", "x", [](KRMutableStringRef s) { KRStringAppendCString(s, "\xE9", kKRStringEncodingUTF8); }, "x"},
      {"insert after pair", "a\xF0\x9F\x98\x80" "b",
       [](KRMutableStringRef s) { KRStringInsert(s, 3, KRSTR("-")); }, "a\xF0\x9F\x98\x80-b"},
      {"insert inside pair", "a\xF0\x9F\x98\x80" "b",
       [](KRMutableStringRef s) { KRStringInsert(s, 2, KRSTR("-")); }, "a\xF0\x9F\x98\x80" "b"},
      {"delete pair", "a\xF0\x9F\x98\x80" "b",
       [](KRMutableStringRef s) { KRStringDelete(s, KRRangeMake(1, 2)); }, "ab"},
      {"delete half a pair", "a\xF0\x9F\x98\x80" "b",
       [](KRMutableStringRef s) { KRStringDelete(s, KRRangeMake(1, 1)); }, "a\xF0\x9F\x98\x80" "b"},
      {"delete out of range", "abc", [](KRMutableStringRef s) { KRStringDelete(s, KRRangeMake(2, 5)); }, "abc"},
      {"replace", "h\xC3\xA9llo", [](KRMutableStringRef s) { KRStringReplace(s, KRRangeMake(1, 1), KRSTR("EE")); },
       "hEEllo"},
      {"replace with a long text", "ab",
       [](KRMutableStringRef s) { KRStringReplace(s, KRRangeMake(1, 0), KRSTR("0123456789012345678901234567890")); },
       "a0123456789012345678901234567890b"},
      {"lowercase", "\xC3\x80" "BC \xCE\xA3", [](KRMutableStringRef s) { KRStringLowercase(s, nullptr); },
       "\xC3\xA0" "bc \xCF\x83"},
      {"uppercase sharp s", "stra\xC3\x9F" "e", [](KRMutableStringRef s) { KRStringUppercase(s, nullptr); }, "STRASSE"},
      {"uppercase ascii", "mixed Case 1", [](KRMutableStringRef s) { KRStringUppercase(s, nullptr); }, "MIXED CASE 1"},
      {"trim", " \t\n x y \xE3\x80\x80", [](KRMutableStringRef s) { KRStringTrimWhitespace(s); }, "x y"},
      {"trim all", " \n ", [](KRMutableStringRef s) { KRStringTrimWhitespace(s); }, ""},
      {"fold", "\xC3\x9Cn\xC3\xAF" "c\xC3\xB6" "d\xC3\xA9 \xEF\xBC\xA1",
       [](KRMutableStringRef s) {
         // Fullwidth A needs two of the flags: width folding makes it A and case folding makes
         // that a. The diacritic flag strips the marks from the other letters.
         KRStringFold(s, kKRCompareCaseInsensitive | kKRCompareDiacriticInsensitive | kKRCompareWidthInsensitive,
                      nullptr);
       },
       "unicode a"},
      {"normalize C", "e\xCC\x81", [](KRMutableStringRef s) { KRStringNormalize(s, kKRStringNormalizationFormC); },
       "\xC3\xA9"},
      {"normalize D", "\xC3\xA9", [](KRMutableStringRef s) { KRStringNormalize(s, kKRStringNormalizationFormD); },
       "e\xCC\x81"},
      {"normalize KC", "\xEF\xAC\x81", [](KRMutableStringRef s) { KRStringNormalize(s, kKRStringNormalizationFormKC); },
       "fi"},
      {"normalize KD", "\xE2\x91\xA0", [](KRMutableStringRef s) { KRStringNormalize(s, kKRStringNormalizationFormKD); },
       "1"},
  };
  for (const Case& c : cases) {
    Ref<KRMutableStringRef> s = M(c.start);
    c.edit(s);
    EXPECT_EQ(T(s), c.result) << c.name;
    // An edit must also leave the derived facts right: length, whether the text is ASCII, and hash
    // are compared with those of the expected text. The replace case turns a non-ASCII string into
    // the ASCII hEEllo, so a stale ASCII answer would show.
    EXPECT_EQ(KRStringGetLength(s), kr::makeString(c.result)->length()) << c.name;
    EXPECT_EQ(KRStringGetCStringPtr(s, kKRStringEncodingASCII) != nullptr, kr::makeString(c.result)->isASCII())
        << c.name;
    EXPECT_EQ(KRHash(s), kr::hashString(c.result)) << c.name;
  }
}

// KRStringNormalize goes through ICU's C interface (UTF-16); it answers as
// ICU's own UTF-8 normaliser does, in every form, for text that composes,
// decomposes, lies past U+FFFF, is Hangul, or is longer than a small buffer.
TEST(KRStringMutation, NormalizeAnswersAsICUsUTF8Normaliser) {
  const std::string longText = [] {
    std::string t;
    for (int i = 0; i < 200; ++i) t += "e\xCC\x81\xEF\xAC\x81 ";
    return t;
  }();
  const std::vector<std::string> texts = {
      "e\xCC\x81",                                    // e + combining acute
      "\xC3\xA9\xC3\xB1 plain ascii",                 // precomposed letters
      "\xF0\x9D\x85\x9E \xF0\x9F\x98\x80",            // U+1D15E (decomposes), U+1F600
      "\xED\x95\x9C\xEA\xB8\x80 \xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB",  // Hangul, precomposed and in jamo
      "\xE2\x84\xAB\xE2\x91\xA0\xEF\xBC\xA1",          // angstrom sign, circled one, fullwidth A
      "a\xCC\xA3\xCC\x87 q\xCC\x87\xCC\xA3",            // marks out of canonical order
      longText,
  };
  struct Form {
    KRStringNormalizationForm form;
    const icu::Normalizer2* (*get)(UErrorCode&);
  };
  const Form forms[] = {{kKRStringNormalizationFormD, icu::Normalizer2::getNFDInstance},
                        {kKRStringNormalizationFormKD, icu::Normalizer2::getNFKDInstance},
                        {kKRStringNormalizationFormC, icu::Normalizer2::getNFCInstance},
                        {kKRStringNormalizationFormKC, icu::Normalizer2::getNFKCInstance}};
  for (const Form& f : forms) {
    UErrorCode err = U_ZERO_ERROR;
    const icu::Normalizer2* norm = f.get(err);
    ASSERT_TRUE(U_SUCCESS(err));
    for (const std::string& text : texts) {
      std::string expected;
      icu::StringByteSink<std::string> sink(&expected);
      norm->normalizeUTF8(0, icu::StringPiece(text.data(), int32_t(text.size())), sink, nullptr, err);
      ASSERT_TRUE(U_SUCCESS(err));
      Ref<KRMutableStringRef> s = M(text);
      KRStringNormalize(s, f.form);
      EXPECT_EQ(T(s), expected) << "form " << int(f.form) << ": " << text.substr(0, 40);
      EXPECT_EQ(KRStringGetLength(s), kr::makeString(expected)->length());
    }
  }
}

TEST(KRStringMutation, ImmutableStringsAreLeftAlone) {
  Ref<KRStringRef> s = S("fixed");
  // The cast gets an immutable string past the compiler. The editing calls are expected to notice
  // at run time and return with no change and no abort.
  auto* forged = const_cast<KRMutableStringRef>(s.get());
  KRStringAppend(forged, KRSTR("!"));
  KRStringLowercase(forged, nullptr);
  KRStringDelete(forged, KRRangeMake(0, 1));
  EXPECT_EQ(T(s), "fixed");
}

// ---- Comparison ----------------------------------------------------------------------

struct CompareCase {
  const char* a;
  const char* b;
  KRStringCompareFlags options;
  KRComparisonResult expected;
};

TEST(KRStringCompare, OptionsTable) {
  const KRStringCompareFlags CI = kKRCompareCaseInsensitive, NL = kKRCompareNonliteral,
                             DI = kKRCompareDiacriticInsensitive, WI = kKRCompareWidthInsensitive,
                             NUM = kKRCompareNumerically;
  // The at sign (0x40) and the backquote (0x60) differ by the same 0x20 as a capital and its small
  // letter, so folding by that bit alone would call them equal. Digit runs compare by value, even
  // beyond what a signed 64-bit integer holds, and leading zeros do not count. In literal order
  // U+FF61 comes after D83D, the first unit of the emoji, while comparing UTF-8 bytes (EF against
  // F0) would give the reverse.
  const CompareCase cases[] = {
      {"abc", "abc", 0, kKRCompareEqualTo},
      {"abc", "abd", 0, kKRCompareLessThan},
      {"abc", "ab", 0, kKRCompareGreaterThan},
      {"", "a", 0, kKRCompareLessThan},
      {"abc", "ABC", 0, kKRCompareGreaterThan},
      {"abc", "ABC", CI, kKRCompareEqualTo},
      {"abc", "ABD", CI, kKRCompareLessThan},
      {"Info.plist", "INFO.PLIST", CI, kKRCompareEqualTo},
      {"com.Orvane.Quaybell.App", "COM.ORVANE.QUAYBELL.app", CI, kKRCompareEqualTo},
      {"abcdefgh@", "ABCDEFGH`", CI, kKRCompareLessThan},  // "@" and "`" are no letters
      {"abcdefgh[", "ABCDEFGH{", CI, kKRCompareLessThan},
      {"abcdefghijZ", "ABCDEFGHIJa", CI, kKRCompareGreaterThan},
      {"Stra\xC3\x9F" "e", "STRASSE", CI, kKRCompareEqualTo},
      {"\xCE\xA3\xCE\xA3", "\xCF\x83\xCF\x82", CI, kKRCompareEqualTo},  // ΣΣ vs σς
      {"\xC3\xA9", "e\xCC\x81", 0, kKRCompareGreaterThan},
      {"\xC3\xA9", "e\xCC\x81", NL, kKRCompareEqualTo},
      {"r\xC3\xA9sum\xC3\xA9", "resume", DI, kKRCompareEqualTo},
      {"R\xC3\xA9sum\xC3\xA9", "resume", DI, kKRCompareLessThan},
      {"R\xC3\xA9sum\xC3\xA9", "resume", CI | DI, kKRCompareEqualTo},
      {"\xEF\xBC\xA1\xEF\xBC\xA2" "C", "ABC", WI, kKRCompareEqualTo},  // fullwidth ＡＢ
      {"\xEF\xBD\xB6", "\xE3\x82\xAB", WI, kKRCompareEqualTo},          // halfwidth and fullwidth ka
      {"\xEF\xBC\xA1", "a", WI | CI, kKRCompareEqualTo},
      {"file10", "file9", 0, kKRCompareLessThan},
      {"file10", "file9", NUM, kKRCompareGreaterThan},
      {"file010", "file10", NUM, kKRCompareEqualTo},
      {"a2b10", "a2b9", NUM, kKRCompareGreaterThan},
      {"v1.10.2", "v1.9.12", NUM, kKRCompareGreaterThan},
      {"x99999999999999999999", "x100000000000000000000", NUM, kKRCompareLessThan},
      {"File10", "file9", NUM | CI, kKRCompareGreaterThan},
      {"\xC3\xA9t\xC3\xA9 2", "ete 10", NUM | DI, kKRCompareLessThan},
      // Literal order is the UTF-16 order: U+FF61 sorts after the pair of U+1F600.
      {"\xEF\xBD\xA1", "\xF0\x9F\x98\x80", 0, kKRCompareGreaterThan},
      {"\xF0\x9F\x98\x80", "\xEE\x80\x80", 0, kKRCompareLessThan},
      {"\xC3\xA9", "\xC3\xA8", 0, kKRCompareGreaterThan},
  };
  for (const CompareCase& c : cases) {
    EXPECT_EQ(KRStringCompare(S(c.a), S(c.b), c.options), c.expected) << c.a << " vs " << c.b << " opt " << c.options;
    // Swapping the arguments must flip the answer. The negation relies on less-than and
    // greater-than being negatives of each other and equal being 0.
    EXPECT_EQ(KRStringCompare(S(c.b), S(c.a), c.options), -c.expected) << c.b << " vs " << c.a << " (swapped)";
  }
}

TEST(KRStringCompare, RangesAndNulls) {
  Ref<KRStringRef> s = S("xxabcxx");
  EXPECT_EQ(KRStringCompareWithOptions(s, KRSTR("abc"), KRRangeMake(2, 3), 0), kKRCompareEqualTo);
  EXPECT_EQ(KRStringCompareWithOptions(s, KRSTR("ABC"), KRRangeMake(2, 3), kKRCompareCaseInsensitive),
            kKRCompareEqualTo);
  // Units 6 to 14 run past the 7 units of s. The range is not clipped to the last unit but treated
  // as empty, hence equal to the empty string.
  EXPECT_EQ(KRStringCompareWithOptions(s, KRSTR(""), KRRangeMake(6, 9), 0), kKRCompareEqualTo)
      << "a range outside compares as empty";
  Ref<KRStringRef> pair = S("a\xF0\x9F\x98\x80");
  UniChar high = 0xD83D;
  Ref<KRStringRef> loneHigh = kr::adopt(KRStringCreateWithCharacters(nullptr, &high, 1));
  EXPECT_FALSE(loneHigh);
  EXPECT_EQ(KRStringCompareWithOptions(pair, KRSTR("a"), KRRangeMake(0, 1), 0), kKRCompareEqualTo);
  // The range ends after the high half of the emoji. Creating a string from such a half fails, as
  // loneHigh shows, but a comparison by range can meet one; the extra unit makes the left side
  // longer, so greater.
  EXPECT_EQ(KRStringCompareWithOptions(pair, KRSTR("a"), KRRangeMake(0, 2), 0), kKRCompareGreaterThan)
      << "half a pair still compares";
  EXPECT_EQ(KRStringCompare(nullptr, KRSTR("a"), 0), kKRCompareLessThan);
  EXPECT_EQ(KRStringCompare(nullptr, nullptr, 0), kKRCompareEqualTo);
}

TEST(KRStringCompare, LocalizedUsesTheLocaleCollation) {
  // ICU calls return at once if the code they are given already holds an error, so it must start
  // as U_ZERO_ERROR.
  UErrorCode err = U_ZERO_ERROR;
  // The order expected below is that of English, so the test sets the default locale instead of
  // taking the machine's.
  uloc_setDefault("en", &err);
  ASSERT_TRUE(U_SUCCESS(err));
  const KRStringCompareFlags L = kKRCompareLocalized;
  // Collation weighs letters first, then accents, then case. So ä sorts before b, a before A, and
  // with accents ignored é and E still differ by case. Digits compare one by one, which puts file9
  // after file10, unless kKRCompareNumerically is set.
  const CompareCase cases[] = {
      {"a", "B", L, kKRCompareLessThan},  // literal order has "B" first
      {"\xC3\xA4", "b", L, kKRCompareLessThan},
      {"a", "A", L, kKRCompareLessThan},
      {"a", "A", L | kKRCompareCaseInsensitive, kKRCompareEqualTo},
      {"\xC3\xA9", "e", L | kKRCompareDiacriticInsensitive, kKRCompareEqualTo},
      {"\xC3\xA9", "E", L | kKRCompareDiacriticInsensitive, kKRCompareLessThan},
      {"file9", "file10", L, kKRCompareGreaterThan},
      {"file9", "file10", L | kKRCompareNumerically, kKRCompareLessThan},
      {"\xC3\xA9", "e\xCC\x81", L, kKRCompareEqualTo},
      {"\xEF\xBC\xA1", "A", L | kKRCompareWidthInsensitive, kKRCompareEqualTo},
  };
  for (const CompareCase& c : cases)
    EXPECT_EQ(KRStringCompare(S(c.a), S(c.b), c.options), c.expected) << c.a << " vs " << c.b << " opt " << c.options;
}

// ---- Searching ------------------------------------------------------------------------

TEST(KRStringFind, OptionsTable) {
  const KRStringCompareFlags CI = kKRCompareCaseInsensitive, BW = kKRCompareBackwards, AN = kKRCompareAnchored,
                             NL = kKRCompareNonliteral, DI = kKRCompareDiacriticInsensitive;
  struct {
    const char* text;
    const char* find;
    KRStringCompareFlags options;
    // Counted in units of the text searched, so the length can differ from that of find: composed
    // café has 4 units but matches 5 where the accent is separate, and SS matches the single ß.
    // Backwards gives the last match. Anchored ties the match to the start, or together with
    // backwards to the end, so world is found at 11 - 5 = 6.
    KRRange expected;
  } cases[] = {
      {"hello world", "o", 0, {4, 1}},
      {"hello world", "o", BW, {7, 1}},
      {"hello world", "hello", AN, {0, 5}},
      {"hello world", "world", AN, {kKRNotFound, 0}},
      {"hello world", "world", AN | BW, {6, 5}},
      {"hello world", "hello", AN | BW, {kKRNotFound, 0}},
      {"hello world", "WORLD", 0, {kKRNotFound, 0}},
      {"hello world", "WORLD", CI, {6, 5}},
      {"abcabc", "ABC", CI | BW, {3, 3}},
      {"a\xF0\x9F\x98\x80" "b\xF0\x9F\x98\x80" "c", "b", 0, {3, 1}},
      {"a\xF0\x9F\x98\x80" "b\xF0\x9F\x98\x80" "c", "\xF0\x9F\x98\x80" "c", BW, {4, 3}},
      {"a\xF0\x9F\x98\x80" "b\xF0\x9F\x98\x80" "c", "\xF0\x9F\x98\x80", BW, {4, 2}},
      {"Cr\xC3\xA8me br\xC3\xBBl\xC3\xA9" "e", "creme", CI | DI, {0, 5}},
      {"Cr\xC3\xA8me br\xC3\xBBl\xC3\xA9" "e", "BRULEE", CI | DI, {6, 6}},
      {"Cr\xC3\xA8me br\xC3\xBBl\xC3\xA9" "e", "brulee", 0, {kKRNotFound, 0}},
      {"cafe\xCC\x81", "caf\xC3\xA9", 0, {kKRNotFound, 0}},
      {"cafe\xCC\x81", "caf\xC3\xA9", NL, {0, 5}},
      {"cafe\xCC\x81!", "cafe", DI, {0, 5}},
      {"cafe\xCC\x81!", "cafe", NL, {kKRNotFound, 0}},  // "e" is only part of the composed "é"
      {"STRASSE", "stra\xC3\x9F" "e", CI, {0, 7}},
      {"Gro\xC3\x9F" "e", "SS", CI, {3, 1}},
      {"Gro\xC3\x9F" "e", "S", CI, {kKRNotFound, 0}},  // half of the fold of "ß" is no match
      {"abc", "", 0, {kKRNotFound, 0}},
      {"ab", "abc", 0, {kKRNotFound, 0}},
  };
  for (auto& c : cases) {
    KRRange r = KRStringFind(S(c.text), S(c.find), c.options);
    EXPECT_EQ(r.location, c.expected.location) << c.text << " / " << c.find << " opt " << c.options;
    EXPECT_EQ(r.length, c.expected.length) << c.text << " / " << c.find << " opt " << c.options;
  }
  KRRange r;
  // The range starts after the first a, so the match is the second abc, and its location counts
  // from the start of the string, not of the range. With length 4 the range ends at unit 4, one
  // short of the match's last unit 5.
  EXPECT_TRUE(KRStringFindWithOptions(S("abcabc"), KRSTR("abc"), KRRangeMake(1, 5), 0, &r));
  EXPECT_EQ(r.location, 3);
  EXPECT_FALSE(KRStringFindWithOptions(S("abcabc"), KRSTR("abc"), KRRangeMake(1, 4), 0, &r));
  EXPECT_FALSE(KRStringFindWithOptions(S("abc"), KRSTR("a"), KRRangeMake(2, 4), 0, &r)) << "range outside";
  EXPECT_TRUE(KRStringHasPrefix(S("Info.plist"), KRSTR("Info")));
  EXPECT_FALSE(KRStringHasPrefix(S("Info.plist"), KRSTR("info")));
  EXPECT_TRUE(KRStringHasSuffix(S("caf\xC3\xA9"), KRSTR("\xC3\xA9")));
  // An empty suffix counts as present, although KRStringFind reports an empty text as not found.
  EXPECT_TRUE(KRStringHasSuffix(S("abc"), KRSTR("")));
}

// ---- Splitting and joining --------------------------------------------------------------

std::vector<std::string> pieces(KRArrayRef array) {
  std::vector<std::string> out;
  // A null array gives an empty list. The split cases expect at least one piece, even for empty
  // text, so a failed split shows up as a mismatch.
  for (KRIndex i = 0; array && i < KRArrayGetCount(array); ++i)
    out.push_back(T(static_cast<KRStringRef>(KRArrayGetValueAtIndex(array, i))));
  return out;
}

TEST(KRStringSplit, SeparatingAndCombiningAreInverse) {
  using V = std::vector<std::string>;
  // A separator at either end or next to another one yields an empty piece, so n separators give n
  // + 1 pieces: the two commas in ",a," give three. Keeping the empty pieces is what lets joining
  // restore the text exactly.
  struct {
    const char* text;
    const char* separator;
    V parts;
  } cases[] = {
      {"a,b,,c", ",", {"a", "b", "", "c"}},
      {",a,", ",", {"", "a", ""}},
      {"abc", ";", {"abc"}},
      {"", ",", {""}},
      {"abc", "", {"abc"}},
      {"x::y::z", "::", {"x", "y", "z"}},
      {"\xC3\xA9\xF0\x9F\x98\x80\xC3\xA9", "\xF0\x9F\x98\x80", {"\xC3\xA9", "\xC3\xA9"}},
  };
  for (auto& c : cases) {
    Ref<KRArrayRef> split = kr::adopt(KRStringCreateArrayBySeparatingStrings(nullptr, S(c.text), S(c.separator)));
    EXPECT_EQ(pieces(split), c.parts) << c.text;
    if (*c.separator) {
      Ref<KRStringRef> joined = kr::adopt(KRStringCreateByCombiningStrings(nullptr, split, S(c.separator)));
      EXPECT_EQ(T(joined), c.text);
    }
  }
  Ref<KRArrayRef> split = kr::adopt(KRStringCreateArrayBySeparatingStrings(nullptr, S("a\xC3\xA9,b"), KRSTR(",")));
  EXPECT_EQ(KRStringGetLength(static_cast<KRStringRef>(KRArrayGetValueAtIndex(split, 0))), 2);
  EXPECT_NE(KRStringGetCStringPtr(static_cast<KRStringRef>(KRArrayGetValueAtIndex(split, 1)), kKRStringEncodingASCII),
            nullptr) << "an ASCII piece of a non-ASCII string is ASCII";

  int32_t seven = 7;
  Ref<KRNumberRef> number = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt32Type, &seven));
  const void* mixed[] = {KRSTR("a"), number.get()};
  Ref<KRArrayRef> notStrings = kr::adopt(KRArrayCreate(nullptr, mixed, 2, &kKRTypeArrayCallBacks));
  // One element that is not a string makes the join fail as a whole; it is neither skipped nor
  // described.
  EXPECT_FALSE(kr::adopt(KRStringCreateByCombiningStrings(nullptr, notStrings, KRSTR(","))));
  Ref<KRArrayRef> empty = kr::adopt(KRArrayCreate(nullptr, nullptr, 0, &kKRTypeArrayCallBacks));
  // An empty array is not a failure: it joins to the empty string and not to null.
  EXPECT_EQ(T(kr::adopt(KRStringCreateByCombiningStrings(nullptr, empty, KRSTR(",")))), "");
}

// ---- Formatting -------------------------------------------------------------------------

template <class... Args>
std::string fmt(KRStringRef format, Args... args) {
  // The arguments pass through C varargs, where the callee learns each type from the format alone.
  // That is why cases cast where a plain literal would have another type, as in size_t(7) for %zu.
  Ref<KRStringRef> s = kr::adopt(KRStringCreateWithFormat(nullptr, nullptr, format, args...));
  return T(s);
}

TEST(KRStringFormat, PrintfGrammarAndObjects) {
  int written = 7;
  // The closing 0 ends the text for %S, which is given no length.
  const UniChar units[] = {'h', 0xE9, 0xD83D, 0xDE00, 0};
  Ref<KRURLRef> url = kr::adopt(KRURLCreateWithString(nullptr, KRSTR("http://a/b"), nullptr));
  // Results are formatted while the table is built. Width counts characters, not bytes: café is 5
  // bytes, yet %6s adds two spaces. %hhd keeps the low byte, so 300 prints as 300 - 256 = 44.
  // Precision 2 for %@ cuts after the emoji, which takes both units. An unknown conversion such as
  // %y comes out as written, and a byte that is not UTF-8 becomes U+FFFD.
  struct {
    std::string got;
    const char* expected;
  } cases[] = {
      {fmt(KRSTR("%d|%5d|%-5d|%05d|%+d"), 42, 42, 42, 42, 42), "42|   42|42   |00042|+42"},
      {fmt(KRSTR("%ld %lld %zu %u %x %X %o %hhd"), -1L, 1LL << 40, size_t(7), 3u, 255u, 255u, 8u, 300),
       "-1 1099511627776 7 3 ff FF 10 44"},
      {fmt(KRSTR("%qd %jd %td"), 5LL, intmax_t(6), ptrdiff_t(-7)), "5 6 -7"},
      {fmt(KRSTR("%.3f %e %g %5.1f|%Lg"), 3.14159, 1500.0, 0.0001, 2.25, 1.5L), "3.142 1.500000e+03 0.0001   2.2|1.5"},
      {fmt(KRSTR("%*d|%-*d|%.*f"), 4, 1, 4, 2, 2, 1.0), "   1|2   |1.00"},
      {fmt(KRSTR("%s|%.2s|%6s|%-6s|%s"), "caf\xC3\xA9", "abc", "caf\xC3\xA9", "ab", static_cast<const char*>(nullptr)),
       "caf\xC3\xA9|ab|  caf\xC3\xA9|ab    |(null)"},
      {fmt(KRSTR("%s"), "bad\xFF"), "bad\xEF\xBF\xBD"},
      {fmt(KRSTR("[%@] [%@] [%@]"), KRSTR("str"), static_cast<KRTypeRef>(nullptr), url.get()), "[str] [(null)] [http://a/b]"},
      {fmt(KRSTR("%-6@|%6@|%.2@"), KRSTR("ab"), KRSTR("\xC3\xA9"), KRSTR("\xF0\x9F\x98\x80xyz")),
       "ab    |     \xC3\xA9|\xF0\x9F\x98\x80"},
      {fmt(KRSTR("%C%C %S %lc"), 0x263A, 'x', units, wint_t(0x1F600)),
       "\xE2\x98\xBAx h\xC3\xA9\xF0\x9F\x98\x80 \xF0\x9F\x98\x80"},
      {fmt(KRSTR("%c%c|%3c"), 'o', 0xE9, 'k'), "o\xC3\xA9|  k"},
      {fmt(KRSTR("100%% %y %"), 1), "100% %y %"},
      {fmt(KRSTR("a%nb%d"), &written, 5), "ab5"},
      {fmt(KRSTR("%p"), static_cast<void*>(nullptr)), "(nil)"},
      {fmt(KRSTR("plain \xC3\xA9")), "plain \xC3\xA9"},
  };
  for (auto& c : cases) EXPECT_EQ(c.got, c.expected);
  // The conversion still has to take its pointer from the arguments, or the %d after it would read
  // that pointer instead of 5.
  EXPECT_EQ(written, 7) << "%n never writes";

  Ref<KRMutableStringRef> m = M("n=");
  KRStringAppendFormat(m, nullptr, KRSTR("%d, %@"), 3, KRSTR("x"));
  EXPECT_EQ(T(m), "n=3, x");
}

// The objects of %@ conversions are listed in order with the bytes their text
// took, width padding included, after multi-byte text before them.
Ref<KRStringRef> formatListing(std::vector<kr::FormattedObject>* objects, KRStringRef format, ...) {
  va_list ap;
  va_start(ap, format);
  Ref<KRStringRef> s = kr::createStringWithFormat(format, ap, objects);
  va_end(ap);
  return s;
}

TEST(KRStringFormat, ListsObjectConversions) {
  std::vector<kr::FormattedObject> objects;
  KRStringRef a = KRSTR("ab");
  KRStringRef b = KRSTR("c");
  // Offsets are bytes in the UTF-8 result with an exclusive end. é takes 2, the 7 and the space
  // one each, so ab is 4 to 6; after the bar at 6, the padded c fills 7 to 11, its three spaces
  // included. %d and %s add no entry.
  Ref<KRStringRef> s = formatListing(&objects, KRSTR("\xC3\xA9%d %@|%4@|%s"), 7, a, b, "z");
  EXPECT_EQ(T(s), "\xC3\xA9""7 ab|   c|z");
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0].object, static_cast<KRTypeRef>(a));
  EXPECT_EQ(objects[0].begin, 4u);
  EXPECT_EQ(objects[0].end, 6u);
  EXPECT_EQ(objects[1].object, static_cast<KRTypeRef>(b));
  EXPECT_EQ(objects[1].begin, 7u);
  EXPECT_EQ(objects[1].end, 11u);

  // Emptied first, or the two earlier entries would hide whether this call added one.
  objects.clear();
  EXPECT_EQ(T(formatListing(&objects, KRSTR("no objects %d"), 1)), "no objects 1");
  EXPECT_TRUE(objects.empty());
  EXPECT_FALSE(formatListing(&objects, nullptr));
}

TEST(KRString, UTF8SequenceLengthsOfWellFormedAndMalformedBytes) {
  const struct {
    std::string bytes;
    // Bytes in the sequence at the start, or 0 if it is not well formed. C0 80 and E0 80 80 are
    // longer than their values need, ED A0 80 is a surrogate, F4 90 80 80 lies above U+10FFFF, and
    // C3 followed by a bracket lacks its continuation byte.
    size_t length;
  } cases[] = {
      {"a", 1},           {"\xc3\xa9", 2},         {"\xe2\x82\xac", 3},     {"\xf0\x9f\x98\x80", 4},
      {"\xc3", 0},        {"\xc0\x80", 0},         {"\xe0\x80\x80", 0},     {"\xed\xa0\x80", 0},
      {"\xf4\x90\x80\x80", 0}, {"\x80", 0},        {"\xff", 0},             {"\xc3(", 0},
  };
  // The size goes along so that a sequence cut short, such as C3 alone, can be refused by length.
  for (const auto& c : cases)
    EXPECT_EQ(kr::utf8SequenceLength(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size()), c.length)
        << c.bytes;
}

}  // namespace
