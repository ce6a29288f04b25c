// Hexadecimal encoding and decoding.
#include "Quaybell/base/KRHexCoding.h"

#include "ValueTestSupport.h"

#include <gtest/gtest.h>

#include <optional>

using namespace basetest;

namespace {

TEST(KRHexEncoding, LowerCaseDigitsHighHalfFirst) {
  struct Case {
    // A row that contains a zero byte needs the explicit length: built from a plain literal, the
    // string would end at the first zero byte and be empty.
    std::string bytes;
    const char* text;
  } cases[] = {
      {std::string("\x00\xAB", 2), "00ab"},
      {"", ""},
      {"\x01\x23\x45\x67\x89\xAB\xCD\xEF", "0123456789abcdef"},
      {"\xFF", "ff"},
  };
  for (const Case& c : cases) {
    kr::Ref<KRStringRef> fromMemory = kr::adopt(
        KRStringCreateByHexEncodingMemory(c.bytes.data(), static_cast<KRIndex>(c.bytes.size())));
    EXPECT_EQ(kr::utf8(fromMemory), c.text);
    kr::Ref<KRStringRef> fromData = kr::adopt(KRStringCreateByHexEncodingData(makeData(c.bytes)));
    EXPECT_EQ(kr::utf8(fromData), c.text);
  }
  // Null data gives an empty string, not null. A negative length, tested below, is likewise read
  // as no bytes.
  kr::Ref<KRStringRef> ofNull = kr::adopt(KRStringCreateByHexEncodingData(nullptr));
  ASSERT_NE(ofNull.get(), nullptr);
  EXPECT_EQ(kr::utf8(ofNull), "");
  kr::Ref<KRStringRef> negative = kr::adopt(KRStringCreateByHexEncodingMemory("ab", -3));
  EXPECT_EQ(kr::utf8(negative), "");
}

// A leading "$" is skipped only when the length is odd: "$1f" has three characters and gives 1F,
// while "$1f2" has four and fails at the pair "$1". One bad pair fails the whole text, so "1f g"
// gives NULL and not the byte already read.
TEST(KRHexDecoding, Table) {
  struct Case {
    const char* text;
    std::optional<std::string> bytes;  // nullopt: NULL
  } cases[] = {
      {"", std::string()},
      {"$1f", std::string("\x1F")},
      {"1F2", std::string("\x1F")},  // the odd character at the end is ignored
      {"1G", std::nullopt},
      {"00ab", std::string("\x00\xAB", 2)},
      {"00AB", std::string("\x00\xAB", 2)},
      {"aBcD", std::string("\xAB\xCD")},
      {"$", std::string()},            // "$" then nothing
      {"$1f2", std::nullopt},          // even length: "$1" is not a pair of digits
      {"$$1f", std::nullopt},
      {"1", std::string()},            // a lone character: no pair, none expected
      {"1f g", std::nullopt},
      {"1f\xC3\xA9", std::string("\x1F")},  // UTF-16 length 3: "é" is the odd leftover
      {"\xC3\xA9" "1f", std::nullopt},
      {"0x1f", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    kr::Ref<KRDataRef> d = kr::adopt(KRDataCreateFromHexEncodedString(str(c.text)));
    // NULL and empty data are different results: an empty optional expects NULL, an empty string
    // expects data of length zero. The continue keeps *c.bytes from being read when there is none.
    if (!c.bytes) {
      EXPECT_EQ(d.get(), nullptr);
      continue;
    }
    ASSERT_NE(d.get(), nullptr);
    EXPECT_EQ(bytesOf(d), *c.bytes);
  }
  EXPECT_EQ(KRDataCreateFromHexEncodedString(nullptr), nullptr);
}

TEST(KRHexCoding, RoundTripOfEveryByte) {
  std::string all;
  // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would not
  // end. The 256 bytes give 512 digits.
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  kr::Ref<KRStringRef> text =
      kr::adopt(KRStringCreateByHexEncodingMemory(all.data(), static_cast<KRIndex>(all.size())));
  EXPECT_EQ(KRStringGetLength(text), 512);
  kr::Ref<KRDataRef> back = kr::adopt(KRDataCreateFromHexEncodedString(text));
  EXPECT_EQ(bytesOf(back), all);
}

}  // namespace
