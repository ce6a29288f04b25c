// Coercions between descriptor types.
#include "OVTestSupport.h"

#include "../TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>

using ovtest::Desc;

namespace {

// These helpers copy a value's bytes as they lie in memory, in the host's byte order. The explicit
// length keeps zero bytes: le32(1) is four bytes long, three of them zero.
std::string le16(int16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); }
std::string le32(int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string le64(int64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }
std::string code(uint32_t c) { return le32(int32_t(c)); }
// The length is in bytes, two for each UTF-16 unit, so the four units of "café" give eight bytes.
std::string utf16(std::u16string s) { return std::string(reinterpret_cast<const char*>(s.data()), s.size() * 2); }

// One row of the table. The bytes are held in std::string because it can carry embedded zeros,
// such as the single zero byte of a false Boolean.
struct Coercion {
  const char* name;
  DescType from;
  std::string bytes;
  DescType to;
  OSErr status;
  std::string expected;  // the bytes of the result when status is 0
};

TEST(OVCoercion, ConvertsWhatHasAMeaningAndRefusesTheRest) {
  // Numbers convert only when the value fits. INT32_MIN held in 64 bits becomes a 32-bit value,
  // while 2147483648 is refused, and so is 40000 for a 16-bit type that ends at 32767. Booleans
  // accept only 0 and 1, so 2 is refused, and a false Boolean cannot become kOVTypeTrue because
  // that type itself states the value. Data whose length does not suit its type, such as three
  // bytes of UTF-16 or of a 32-bit integer, is refused as well.
  const Coercion cases[] = {
      {"same type", kOVTypeBookmark, "xyz", kOVTypeBookmark, 0, "xyz"},
      {"wildcard keeps the type", kOVTypeTrue, "", kOVTypeWildCard, 0, ""},
      {"type to enum", kOVTypeType, code(OV_FOURCC('n', 'o', ' ', ' ')), kOVTypeEnumerated, 0,
       code(OV_FOURCC('n', 'o', ' ', ' '))},
      {"enum to keyword", kOVTypeEnumerated, code(OV_FOURCC('a', 'b', 'c', 'd')), kOVTypeKeyword, 0,
       code(OV_FOURCC('a', 'b', 'c', 'd'))},
      {"short code", kOVTypeType, "abc", kOVTypeEnumerated, kOVCoercionFailedErr, ""},
      {"true to bool", kOVTypeTrue, "", kOVTypeBoolean, 0, std::string(1, '\1')},
      {"fals to bool", kOVTypeFalse, "", kOVTypeBoolean, 0, std::string(1, '\0')},
      {"enum true to bool", kOVTypeEnumerated, code(kOVTypeTrue), kOVTypeBoolean, 0, std::string(1, '\1')},
      {"long 1 to bool", kOVTypeSInt32, le32(1), kOVTypeBoolean, 0, std::string(1, '\1')},
      {"long 2 is no bool", kOVTypeSInt32, le32(2), kOVTypeBoolean, kOVCoercionFailedErr, ""},
      {"bool byte 2 is no bool", kOVTypeBoolean, std::string(1, '\2'), kOVTypeTrue, kOVCoercionFailedErr, ""},
      {"bool to true", kOVTypeBoolean, std::string(1, '\1'), kOVTypeTrue, 0, ""},
      {"false bool to true", kOVTypeBoolean, std::string(1, '\0'), kOVTypeTrue, kOVCoercionFailedErr, ""},
      {"bool to long", kOVTypeBoolean, std::string(1, '\1'), kOVTypeSInt32, 0, le32(1)},
      {"short to long", kOVTypeSInt16, le16(-7), kOVTypeSInt32, 0, le32(-7)},
      {"comp to long", kOVTypeSInt64, le64(INT32_MIN), kOVTypeSInt32, 0, le32(INT32_MIN)},
      {"comp too big for long", kOVTypeSInt64, le64(int64_t(INT32_MAX) + 1), kOVTypeSInt32, kOVCoercionFailedErr, ""},
      {"long too big for short", kOVTypeSInt32, le32(40000), kOVTypeSInt16, kOVCoercionFailedErr, ""},
      {"long of 3 bytes", kOVTypeSInt32, "abc", kOVTypeSInt64, kOVCoercionFailedErr, ""},
      {"utf8 to TEXT", kOVTypeUTF8Text, "caf\xc3\xa9", kOVTypeText, 0, "caf\xc3\xa9"},
      {"utxt to utf8", kOVTypeUTF16Text, utf16(u"caf\u00e9"), kOVTypeUTF8Text, 0, "caf\xc3\xa9"},
      {"utf8 to utxt", kOVTypeUTF8Text, "caf\xc3\xa9", kOVTypeUTF16Text, 0, utf16(u"caf\u00e9")},
      {"odd utxt", kOVTypeUTF16Text, "abc", kOVTypeUTF8Text, kOVCoercionFailedErr, ""},
      {"furl to utf8", kOVTypeFileURL, "file:///tmp/a", kOVTypeUTF8Text, 0, "file:///tmp/a"},
      {"web URL text is no file URL", kOVTypeUTF8Text, "https://a.example/", kOVTypeFileURL, kOVCoercionFailedErr, ""},
      {"web URL is no bookmark", kOVTypeFileURL, "https://a.example/", kOVTypeBookmark, kOVCoercionFailedErr, ""},
      {"bytes that are no bookmark", kOVTypeBookmark, "not a bookmark", kOVTypeFileURL, kOVCoercionFailedErr, ""},
      {"a number is no text", kOVTypeSInt32, le32(1), kOVTypeUTF8Text, kOVCoercionFailedErr, ""},
      {"psn converts to nothing else", kOVTypeProcessSerialNumber, le64(5), kOVTypeSInt64, kOVCoercionFailedErr, ""},
      {"null to text", kOVTypeNull, "", kOVTypeUTF8Text, kOVCoercionFailedErr, ""},
  };
  for (const Coercion& c : cases) {
    // Adds the row's name to any failure inside the loop, since the line number alone would not
    // tell the rows apart.
    SCOPED_TRACE(c.name);
    Desc from, to;
    // The null descriptor carries no data, so it is initialized rather than created from bytes.
    if (c.from == kOVTypeNull) {
      OVInitializeDesc(&from);
    } else {
      ASSERT_EQ(OVCreateDesc(c.from, c.bytes.data(), OVSize(c.bytes.size()), &from), 0);
    }
    EXPECT_EQ(OVCoerceDesc(from.get(), c.to, &to), c.status);
    if (c.status == 0) {
      // A wildcard asks for whatever type is there, so the result keeps the source type; otherwise
      // it must have exactly the type asked for.
      EXPECT_EQ(to.type(), c.to == kOVTypeWildCard ? c.from : c.to);
      EXPECT_EQ(to.bytes(), c.expected);
    } else {
      // A refused coercion must leave the null descriptor in the result, with no half-converted
      // data for the caller to dispose of.
      EXPECT_EQ(to.type(), kOVTypeNull);
    }
  }
}

TEST(OVCoercion, ASingleDescriptorIsAListOfItself) {
  Desc text, list, item;
  ASSERT_EQ(OVCreateDesc(kOVTypeUTF8Text, "https://a.example/", 18, &text), 0);
  ASSERT_EQ(OVCoerceDesc(text.get(), kOVTypeList, &list), 0);
  long count = 0;
  ASSERT_EQ(OVCountItems(list.get(), &count), 0);
  EXPECT_EQ(count, 1);
  // Items are numbered from 1, and the wildcard reads the item without converting it.
  ASSERT_EQ(OVGetNthDesc(list.get(), 1, kOVTypeWildCard, nullptr, &item), 0);
  EXPECT_EQ(item.type(), kOVTypeUTF8Text);
  EXPECT_EQ(item.bytes(), "https://a.example/");
  // A record or an event does not become a list.
  Desc record, none;
  ASSERT_EQ(OVCreateList(nullptr, 0, true, &record), 0);
  // Only single values are wrapped. A record already holds several items under keywords, so the
  // request fails.
  EXPECT_EQ(OVCoerceDesc(record.get(), kOVTypeList, &none), kOVCoercionFailedErr);
}

TEST(OVCoercion, BookmarksAndFileURLsOfAnExistingItemConvertBothWays) {
  testsupport::TempDir dir;
  // The space in the name matters: it has to appear as %20 in the URL and come back in the same
  // form after the round trip.
  const std::string path = (dir.path() / "Report one.txt").string();
  // The file has to exist before the coercion, because a bookmark cannot be made for a missing
  // item, as the end of this test shows.
  std::ofstream(path) << "x";
  const std::string url = "file://" + std::string(dir.path().string()) + "/Report%20one.txt";
  Desc fileURL, bookmark, back;
  ASSERT_EQ(OVCreateDesc(kOVTypeFileURL, url.data(), OVSize(url.size()), &fileURL), 0);
  ASSERT_EQ(OVCoerceDesc(fileURL.get(), kOVTypeBookmark, &bookmark), 0);
  EXPECT_EQ(bookmark.type(), kOVTypeBookmark);
  // The content of a bookmark is opaque, so only its presence is checked here; the conversion back
  // to a URL is the real test.
  EXPECT_GT(bookmark.bytes().size(), 0u);
  ASSERT_EQ(OVCoerceDesc(bookmark.get(), kOVTypeFileURL, &back), 0);
  EXPECT_EQ(back.bytes(), url);

  // An item in a list converts the same way when read.
  Desc list, item;
  ASSERT_EQ(OVCreateList(nullptr, 0, false, &list), 0);
  ASSERT_EQ(OVPutDesc(&list, 0, bookmark.get()), 0);
  // The list holds a bookmark, but the requested type is a file URL, so the coercion takes place
  // during the read.
  ASSERT_EQ(OVGetNthDesc(list.get(), 1, kOVTypeFileURL, nullptr, &item), 0);
  EXPECT_EQ(item.bytes(), url);

  Desc missing, none;
  // Nothing was created under this name, so the URL is well formed but leads to no item.
  const std::string gone = "file://" + std::string(dir.path().string()) + "/gone";
  ASSERT_EQ(OVCreateDesc(kOVTypeFileURL, gone.data(), OVSize(gone.size()), &missing), 0);
  EXPECT_EQ(OVCoerceDesc(missing.get(), kOVTypeBookmark, &none), kOVCoercionFailedErr);
}

}  // namespace
