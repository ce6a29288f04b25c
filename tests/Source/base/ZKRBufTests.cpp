// The inline byte buffer: where its bytes live, growth, and filling it from
// bytes, string ranges, inline string buffers and four-character codes.
#include "base/ZKRBuf.h"

#include "Kelvane/Kelvane.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

kr::Ref<KRStringRef> str(const char* utf8) { return kr::makeString(utf8); }

// The empty state: no heap block, inline storage with room for 127 bytes, and a terminator already
// in place so the data reads as an empty C string.
void expectEmpty(const ZKRBuf& buf) {
  EXPECT_EQ(buf.length(), 0u);
  EXPECT_TRUE(buf.isInline());
  EXPECT_EQ(buf.heap, nullptr);
  EXPECT_EQ(buf.capacity, 127u);
  EXPECT_EQ(buf.storage[0], '\0');
}

TEST(ZKRBuf, StartsEmptyAndDestroyEmptiesAgain) {
  ZKRBuf buf;
  expectEmpty(buf);
  std::string big(300, 'q');
  // 300 bytes don't fit inline, so the destroy below has a heap block to give up before the buffer
  // returns to its empty state.
  ASSERT_TRUE(ZKRBufInitWithBytes(&buf, big.data(), 300, false));
  ZKRBufDestroy(&buf);
  expectEmpty(buf);
}

TEST(ZKRBuf, BytesUpTo127StayInlineLongerGoToTheHeap) {
  // Capacity doesn't count the terminator: 127 bytes fill the inline storage and the zero still
  // fits behind them. From 128 on, a first fill allocates exactly the count asked for, without
  // spare room.
  struct Case {
    uint32_t count;
    bool inlineStorage;
    uint32_t capacity;
  } cases[] = {{1, true, 127}, {127, true, 127}, {128, false, 128}, {1000, false, 1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    std::string bytes(c.count, 'b');
    ZKRBuf buf;
    ASSERT_TRUE(ZKRBufInitWithBytes(&buf, bytes.data(), c.count, false));
    EXPECT_EQ(buf.isInline(), c.inlineStorage);
    EXPECT_EQ(buf.capacity, c.capacity);
    EXPECT_EQ(buf.view(), bytes);
    EXPECT_EQ(buf.data()[c.count], '\0');
  }
}

TEST(ZKRBuf, ZeroBytesAreRefused) {
  ZKRBuf buf;
  // A refused fill must leave the buffer in its empty state, even though the pointer itself is
  // valid.
  EXPECT_FALSE(ZKRBufInitWithBytes(&buf, "x", 0, false));
  expectEmpty(buf);
}

TEST(ZKRBuf, LowercasingTouchesOnlyASCIILetters) {
  // The characters @, [, ` and { sit right beside the letter ranges and catch a range check that
  // is off by one. The two bytes of É lie above ASCII and must pass through unchanged.
  const char text[] = "Info.PLIST-\xC3\x89@[`{Z";  // É stays as it is
  ZKRBuf buf;
  ASSERT_TRUE(ZKRBufInitWithBytes(&buf, text, sizeof text - 1, true));
  EXPECT_EQ(buf.view(), "info.plist-\xC3\x89@[`{z");
}

TEST(ZKRBuf, GrowthDoublesPlusOneOrTakesWhatIsNeeded) {
  // When the needed size exceeds the capacity, the new capacity is the larger of twice the old
  // plus one and the size needed. From a full 127, one more byte gives 2 * 127 + 1 = 255; 200 more
  // need 328 and give 511. For 1000 bytes into an empty buffer 255 is too small, so exactly 1000
  // are taken.
  struct Case {
    const char* name;
    uint32_t initial;  // bytes given to ZKRBufInitWithBytes (0: an empty buffer)
    std::vector<uint32_t> appends;
    std::vector<uint32_t> capacities;  // after each append
  } cases[] = {
      {"full inline buffer", 127, {1, 200}, {255, 511}},
      {"room left inline", 0, {126, 1}, {127, 127}},
      {"more than double at once", 0, {1000}, {1000}},
      {"heap block from the start", 128, {1, 1}, {257, 257}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZKRBuf buf;
    std::string expected(c.initial, 'i');
    if (c.initial) {
      ASSERT_TRUE(ZKRBufInitWithBytes(&buf, expected.data(), c.initial, false));
    }
    for (size_t i = 0; i < c.appends.size(); ++i) {
      std::string more(c.appends[i], static_cast<char>('a' + i));
      ZKRBufAppend(&buf, more.data(), c.appends[i]);
      expected += more;
      EXPECT_EQ(buf.capacity, c.capacities[i]);
      // In these rows a capacity of 127 occurs only inline, so it also tells where the bytes
      // should be.
      EXPECT_EQ(buf.isInline(), c.capacities[i] == 127);
      ASSERT_EQ(buf.view(), expected);
      EXPECT_EQ(buf.data()[buf.length()], '\0');
    }
  }
}

TEST(ZKRBuf, AddCapacityWithinCapacityChangesNothing) {
  ZKRBuf buf;
  ZKRBufAppend(&buf, "abc", 3);
  // The argument counts bytes beyond the current length: 3 + 124 is 127 and fits, while 3 + 125 is
  // 128 and moves the buffer to the heap with capacity 255. The three bytes already held must
  // survive the move.
  ZKRBufAddCapacity(&buf, 124);
  EXPECT_TRUE(buf.isInline());
  EXPECT_EQ(buf.capacity, 127u);
  ZKRBufAddCapacity(&buf, 125);
  EXPECT_FALSE(buf.isInline());
  EXPECT_EQ(buf.capacity, 255u);
  EXPECT_EQ(buf.view(), "abc");
}

TEST(ZKRBuf, StringRanges) {
  kr::Ref<KRStringRef> ascii = str("Hello, World");
  std::string accented;
  for (int i = 0; i < 200; ++i) accented += "\xC3\xA9";  // é, two bytes each
  kr::Ref<KRStringRef> longNonASCII = str(accented.c_str());
  kr::Ref<KRStringRef> emoji = str("a\xF0\x9F\x98\x80" "b");  // a, one character of two UTF-16 units, b

  // Location and length count UTF-16 units, not bytes. The 200 accented characters take 400 bytes
  // in UTF-8 and so need the heap, and the emoji string is 4 units long although it shows three
  // characters. An empty range succeeds with empty text, whereas a range past the end fails.
  struct Case {
    const char* name;
    KRStringRef string;
    KRIndex location, length;
    bool lowercase;
    bool ok;
    std::string text;
    bool heap;
  } cases[] = {
      {"whole ASCII string", ascii, 0, 12, false, true, "Hello, World", false},
      {"a range, lower-cased", ascii, 7, 5, true, true, "world", false},
      {"not-found location", ascii, kKRNotFound, 3, false, false, "", false},
      {"empty range", ascii, 3, 0, false, true, "", false},
      {"range outside the string", ascii, 10, 5, false, false, "", false},
      {"200 non-ASCII characters through the heap", longNonASCII, 0, 200, false, true, accented, true},
      {"a character outside the BMP", emoji, 0, 4, false, true, "a\xF0\x9F\x98\x80" "b", false},
      {"null string", nullptr, 0, 1, false, false, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZKRBuf buf;
    EXPECT_EQ(ZKRBufInitWithKRStringRange(&buf, c.string, c.location, c.length, c.lowercase), c.ok);
    EXPECT_EQ(buf.view(), c.text);
    // On failure the expected text is empty, so these checks also show that a failed fill leaves
    // no partial bytes behind.
    EXPECT_EQ(buf.length(), c.text.size());
    EXPECT_EQ(buf.heap != nullptr, c.heap);
    EXPECT_EQ(buf.data()[buf.length()], '\0');
  }
}

TEST(ZKRBuf, StringRangeOfAValueThatIsNotAString) {
  // The cast gets a data object past the compiler, so only a type check at run time can refuse it.
  kr::Ref<KRDataRef> data = kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>("abc"), 3));
  ZKRBuf buf;
  EXPECT_FALSE(ZKRBufInitWithKRStringRange(&buf, reinterpret_cast<KRStringRef>(data.get()), 0, 3, false));
}

TEST(ZKRBuf, InlineStringBufferBorrowsASCIIBytesUnlessItMustLowercase) {
  kr::Ref<KRStringRef> s = str("public.JPEG");
  // Borrowing means the buffer points at the string's own bytes without a copy. That works only if
  // nothing has to change: "public" is already lower case and stays borrowed even when
  // lower-casing is asked for, but "JPEG" needs a copy to become "jpeg".
  struct Case {
    const char* name;
    KRStringRef string;
    KRRange range;
    bool lowercase;
    std::string text;
    bool borrowed;
  } cases[] = {
      {"no lower-casing", s, {7, 4}, false, "JPEG", true},
      {"lower-casing without capitals", s, {0, 6}, true, "public", true},
      {"lower-casing with capitals", s, {7, 4}, true, "jpeg", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KRStringInlineBuffer inlineBuffer;
    KRStringInitInlineBuffer(c.string, &inlineBuffer, c.range);
    ZKRBuf buf;
    ASSERT_TRUE(ZKRBufInitWithKRStringInlineBuffer(&buf, &inlineBuffer, c.lowercase));
    EXPECT_EQ(buf.view(), c.text);
    EXPECT_EQ(buf.isBorrowed(), c.borrowed);
    if (c.borrowed) {
      // The same address as the string's bytes at that offset proves that nothing was copied.
      EXPECT_EQ(buf.data(), kr::utf8(c.string).data() + c.range.location);
    }
  }

  // A string without 8-bit bytes converts.
  kr::Ref<KRStringRef> accented = str("caf\xC3\xA9 BAR");
  KRStringInlineBuffer inlineBuffer;
  // The range is 8 characters, which become 9 bytes because é takes two.
  KRStringInitInlineBuffer(accented, &inlineBuffer, KRRangeMake(0, 8));
  ZKRBuf buf;
  ASSERT_TRUE(ZKRBufInitWithKRStringInlineBuffer(&buf, &inlineBuffer, true));
  EXPECT_EQ(buf.view(), "caf\xC3\xA9 bar");
  EXPECT_FALSE(buf.isBorrowed());
}

TEST(ZKRBuf, AppendingToBorrowedBytesNeverWritesIntoTheString) {
  kr::Ref<KRStringRef> s = str("abcdef");
  // One extra byte makes 4 in all and would fit inline; 300 make 303 and need the heap. Both ways
  // have to copy the borrowed bytes out before appending.
  for (uint32_t extra : {1u, 300u}) {
    SCOPED_TRACE(extra);
    KRStringInlineBuffer inlineBuffer;
    KRStringInitInlineBuffer(s, &inlineBuffer, KRRangeMake(0, 3));
    ZKRBuf buf;
    ASSERT_TRUE(ZKRBufInitWithKRStringInlineBuffer(&buf, &inlineBuffer, false));
    ASSERT_TRUE(buf.isBorrowed());
    std::string more(extra, 'Z');
    ZKRBufAppend(&buf, more.data(), extra);
    EXPECT_EQ(buf.view(), "abc" + more);
    EXPECT_FALSE(buf.isBorrowed());
    // The source string must still read as before, since other holders may share it.
    EXPECT_EQ(kr::utf8(s), "abcdef");
  }
}

TEST(ZKRBuf, FourCharacterCodes) {
  // The code's highest byte is the first character: 0x41, 0x50, 0x50, 0x4C reads "APPL". Zero
  // gives empty text, while four spaces are kept as they are. Bytes above 0x7F grow in UTF-8, so
  // the length can exceed four.
  struct Case {
    OSType code;
    std::string text;
  } cases[] = {
      {0x4150504C, "APPL"},
      {0, ""},
      {0x3F3F3F3F, "????"},
      {0x41A54243, "A\xE2\x80\xA2" "BC"},  // 0xA5 is the bullet in the 8-bit Roman encoding: 3 UTF-8 bytes
      {0x80414243, "\xC3\x84" "ABC"},      // 0x80 is Ä: 2 UTF-8 bytes
      {0x20202020, "    "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ZKRBuf buf;
    ZKRBufInitWithOSType(&buf, c.code);
    EXPECT_EQ(buf.view(), c.text);
    EXPECT_TRUE(buf.isInline());
    EXPECT_EQ(buf.data()[buf.length()], '\0');
  }
}

TEST(ZKRBuf, RefillingFreesTheHeapBlock) {
  // Under the address sanitizer a leaked block fails the test run.
  std::string big(500, 'x');
  ZKRBuf buf;
  ASSERT_TRUE(ZKRBufInitWithBytes(&buf, big.data(), 500, false));
  // Filling a buffer again replaces its contents, and each fill has to release the block left by
  // the one before. The code that follows fits inline, so no heap pointer may remain.
  ASSERT_TRUE(ZKRBufInitWithBytes(&buf, big.data(), 400, false));
  ZKRBufInitWithOSType(&buf, 0x4150504C);
  EXPECT_EQ(buf.view(), "APPL");
  EXPECT_EQ(buf.heap, nullptr);
}

}  // namespace
