// Balancing of bidirectional controls and replacement of forbidden
// characters, the two cleanings of every display string: tables of UTF-16
// inputs and what comes out, and the identity of untouched strings.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "Kelvane/KRString.h"
#include "Support/UTF16Strings.h"
#include "base/QBBiDiControlCharacters.h"
#include "base/QBForbiddenCharacters.h"

namespace {

using qbtest::utf16Hex;
using qbtest::utf16String;
using qbtest::utf16Units;

// Closers and openers are matched by number, not by position: a pop standing before its opener
// still settles it. Surplus pops are removed from the end, so two U+2069 against one U+2066 lose
// the second. Missing pops are appended, U+202C before U+2069.
TEST(BiDiControlCharacters, Balancing) {
  struct Case {
    const char* what;
    std::u16string in, out;
  } cases[] = {
      {"an unclosed override gets its pop", u"a\u202Eb", u"a\u202Eb\u202C"},
      {"two pops for one isolate: the last pop goes", u"\u2069a\u2066b\u2069c", u"\u2069a\u2066bc"},
      {"embedding settled before isolate", u"\u2067x\u202By", u"\u2067x\u202By\u202C\u2069"},
      {"a closer before its opener cancels it", u"\u202Cx\u202A", u"\u202Cx\u202A"},
      {"marks count for neither", u"\u200E\u200F\u061Cx", u"\u200E\u200F\u061Cx"},
      {"surplus of both kinds", u"\u202Ca\u2069b\u202C", u"ab"},
      {"nested and open", u"\u2068\u202Dx", u"\u2068\u202Dx\u202C\u2069"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kr::Ref<KRStringRef> in = utf16String(c.in);
    kr::Ref<KRStringRef> out = _QBBalanceBiDiControlCharacters(in.get());
    ASSERT_TRUE(out);
    // Compared as hex because the controls are invisible in a failure message.
    EXPECT_EQ(utf16Hex(utf16Units(out.get())), utf16Hex(c.out));
  }
  kr::Ref<KRStringRef> plain = utf16String(u"Plain Text");
  // Compares pointers, not contents: a string that needs no change must not be copied.
  EXPECT_EQ(_QBBalanceBiDiControlCharacters(plain.get()).get(), plain.get()) << "balanced strings come back as they are";
  EXPECT_FALSE(_QBBalanceBiDiControlCharacters(nullptr));
}

TEST(ForbiddenCharacters, Replacement) {
  struct Case {
    const char* what;
    // The NUL case passes its length of 3, since a bare literal would end at the NUL.
    std::u16string in;
    // Only bit 0 counts: 0xFFFFFFFE sets the other 31 bits and the newline is still replaced.
    uint32_t flags;
    // Replacement works per UTF-16 unit, so the length stays the same: U+E0080 takes two units and
    // becomes two question marks.
    std::u16string out;
  } cases[] = {
      {"NUL", std::u16string(u"a\0b", 3), 0, u"a?b"},
      {"newlines go with flags 0", u"a\nb\r\u2028\u0085", 0, u"a?b???"},
      {"newlines stay with bit 0", u"a\nb\u2029", kQBForbiddenCharactersKeepNewlines, u"a\nb\u2029"},
      {"other bits are ignored", u"a\n", 0xFFFFFFFE, u"a?"},
      {"non-characters", u"\uFFFE\uFFFFx\uFDD0", 0, u"??x?"},
      {"an unassigned code point", u"x\u0378", 0, u"x?"},
      {"an unassigned supplementary character: both units, length kept", u"a\U000E0080b", 0, u"a??b"},
      {"a supplementary non-character", u"\U0001FFFE", 0, u"??"},
      {"an assigned supplementary character stays", u"\U0001F600", 0, u"\U0001F600"},
      {"tab and bidi controls are allowed", u"\t\u202E", 0, u"\t\u202E"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kr::Ref<KRStringRef> in = utf16String(c.in);
    kr::Ref<KRStringRef> out = _QBReplaceForbiddenCharacters(in.get(), c.flags);
    ASSERT_TRUE(out);
    EXPECT_EQ(utf16Hex(utf16Units(out.get())), utf16Hex(c.out));
  }
  kr::Ref<KRStringRef> clean = utf16String(u"Document");
  // As with balancing, an untouched string comes back as the same object.
  EXPECT_EQ(_QBReplaceForbiddenCharacters(clean.get(), 0).get(), clean.get());
  EXPECT_FALSE(_QBReplaceForbiddenCharacters(nullptr, 0));
}

}  // namespace
