// asString: every kind of value and the listed edge cases.
#include "base/QBDebugDescription.h"

#include "BaseTestSupport.h"
#include "ValueTestSupport.h"
#include "Quaybell/base/QBASN.h"

#include "Ostrabase/RZError.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>

using namespace basetest;
using Quaybell::asString;

namespace {

// Sets the default time zone for one test.
class TimeZone {
 public:
  // tzset() has to follow the change, because localtime_r() need not notice a new TZ by itself.
  explicit TimeZone(const char* tz) {
    environment_.emplace();
    environment_->set("TZ", std::string(tz));
    tzset();
  }
  // reset() ends the scoped environment before tzset() runs. Left to the member's own destruction,
  // which comes after this body, tzset() would read the test's zone once more.
  ~TimeZone() {
    environment_.reset();
    tzset();
  }

 private:
  // Optional so that the destructor can end it at a chosen moment.
  std::optional<qbtest::ScopedEnvironment> environment_;
};

// `at` counts seconds from the start of 2001 in UTC, so 0 is 2001/01/01 00:00:00 there. adopt()
// takes over the reference that Create returns.
kr::Ref<KRDateRef> date(KRAbsoluteTime at) { return kr::adopt(KRDateCreate(nullptr, at)); }
kr::Ref<KRURLRef> url(const char* text, KRURLRef base = nullptr) {
  return kr::adopt(KRURLCreateWithString(nullptr, str(text), base));
}

TEST(AsString, ScalarsAndCollections) {
  kr::Ref<KRUUIDRef> uuid = kr::adopt(KRUUIDCreateFromString(nullptr, KRSTR("E621E1F8-C36C-495A-93FC-0C247A3E6E5F")));
  kr::Ref<KRURLRef> base = url("http://example.com/a/");
  // One key that is no string is enough to stop the sorting: "z" stays before 5, as listed.
  kr::Ref<KRMutableDictionaryRef> mixedKeys = dict({{str("z"), integer(1)}, {integer(5), integer(2)}});
  // Keys sort by character code, so "B" (0x42) comes before "a" (0x61) and "b" (0x62).
  kr::Ref<KRMutableDictionaryRef> stringKeys = dict({{str("b"), integer(2)}, {str("a"), integer(1)}, {str("B"), integer(3)}});
  struct Case {
    const char* name;
    Value value;
    std::string text;
  } cases[] = {
      {"null", nullptr, "[ NULL ] "},
      {"string", str("plain"), "\"plain\""},
      {"string with quotes, backslash and UTF-8 left alone", str("a\"b\\c\xC3\xA9\n"), "\"a\"b\\c\xC3\xA9\n\""},
      {"empty string", str(""), "\"\""},
      {"array of 1 and 2", array({integer(1), integer(2)}), "( 1, 2)"},
      {"empty array", array({}), "( )"},
      {"nested array", array({array({str("x")}), kKRNull}), "( ( \"x\"), kKRNULL)"},
      {"dictionary with string keys, sorted", stringKeys, "{ \"B\"=3, \"a\"=1, \"b\"=2 }"},
      {"dictionary with a number key keeps its order", mixedKeys, "{ \"z\"=1, 5=2 }"},
      {"empty dictionary", dict({}), "{  }"},
      {"set of strings, sorted", set({str("pear"), str("apple")}), "((\"apple\", \"pear\"))"},
      {"set of numbers keeps the set's order", set({integer(2), integer(1)}), "((2, 1))"},
      {"empty set", set({}), "(())"},
      {"data", makeData({0x0A, 0xFF}), "$0AFF"},
      {"empty data", makeData({}), "$"},
      {"true", kKRBooleanTrue, "true"},
      {"false", kKRBooleanFalse, "false"},
      {"the null object", kKRNull, "kKRNULL"},
      {"URL", url("file:///tmp/x"), "\"file:///tmp/x\""},
      {"URL with a base", url("b/c", base), "\"b/c\" base:\"http://example.com/a/\""},
      {"anything else: the quoted description", uuid, "\"E621E1F8-C36C-495A-93FC-0C247A3E6E5F\""},
  };
  for (const Case& c : cases) EXPECT_EQ(asString(c.value), c.text) << c.name;
}

// The stored kind decides the form, not the value: 1.0 is "1.00000" as a 64-bit float but its raw
// bytes, 0x3FF0000000000000, as a kind without a form of its own. Such bytes are written in pairs
// with leading zero bytes dropped, so 0x0102 keeps its first 0, and zero itself is "0x0". Floats
// show six significant digits, trailing zeros included.
TEST(AsString, NumbersByTheirStoredKind) {
  struct Case {
    const char* name;
    Value number;
    std::string text;
  } cases[] = {
      {"8-bit", num(kKRNumberSInt8Type, int8_t{-5}), "-5"},
      {"16-bit", num(kKRNumberSInt16Type, int16_t{300}), "300"},
      {"32-bit", num(kKRNumberSInt32Type, int32_t{2147483647}), "2147483647"},
      {"char", num(kKRNumberCharType, static_cast<signed char>(65)), "65"},
      {"short", num(kKRNumberShortType, short{-1}), "-1"},
      {"int", num(kKRNumberIntType, 7), "7"},
      {"long that fits 32 bits", num(kKRNumberLongType, 12L), "12"},
      {"long that does not fit 32 bits: nothing", num(kKRNumberLongType, 1L << 40), ""},
      {"64-bit", num(kKRNumberSInt64Type, int64_t{1} << 40), "1099511627776"},
      {"long long", num(kKRNumberLongLongType, -9000000000LL), "-9000000000"},
      {"index", num(kKRNumberKRIndexType, KRIndex{-3}), "-3"},
      {"32-bit float", num(kKRNumberFloat32Type, 1.5f), "1.50000"},
      {"float", num(kKRNumberFloatType, 0.25f), "0.250000"},
      {"64-bit float 1", num(kKRNumberFloat64Type, 1.0), "1.00000"},
      {"double", num(kKRNumberDoubleType, 1e20), "1.00000e+20"},
      {"double NaN", num(kKRNumberDoubleType, std::nan("")), "nan"},
      {"another kind, 0x0102", num(kKRNumberRZIntegerType, int64_t{0x0102}), "0x0102"},
      {"another kind, 0", num(kKRNumberRZIntegerType, int64_t{0}), "0x0"},
      {"another kind, -1", num(kKRNumberRZIntegerType, int64_t{-1}), "0xFFFFFFFFFFFFFFFF"},
      {"another kind, a float's bytes", num(kKRNumberPXFloatType, 1.0), "0x3FF0000000000000"},
  };
  for (const Case& c : cases) EXPECT_EQ(asString(c.number), c.text) << c.name;
}

// POSIX zone strings count hours west of Greenwich, so "XST-5:30" is ahead of UTC and "YST8"
// behind it: 365 days after the start of 2001 is midnight of 2002/01/01 in UTC, but 16:00 the day
// before in YST8. Dropping the fraction means rounding down, so -0.5 falls in the last second of
// 2000, not on 00:00:00.
TEST(AsString, DatesInTheDefaultTimeZone) {
  struct Case {
    const char* tz;
    KRAbsoluteTime at;
    const char* text;
  } cases[] = {
      {"UTC0", 0, "2001/01/01 00:00:00"},
      {"UTC0", 59.9, "2001/01/01 00:00:59"},  // the fraction is dropped
      {"UTC0", -0.5, "2000/12/31 23:59:59"},
      {"XST-5:30", 0, "2001/01/01 05:30:00"},
      {"YST8", 86400.0 * 365, "2001/12/31 16:00:00"},
  };
  for (const Case& c : cases) {
    // Declared inside the loop, so each zone is undone before the next one is set.
    TimeZone zone(c.tz);
    EXPECT_EQ(asString(date(c.at)), c.text) << c.tz << " " << c.at;
  }
}

// The clock moves on between this test's reading and the one in asString, so the offsets keep away
// from the points where the rounded number changes: 1.6 still gives 2 when read up to 0.1 seconds
// later. The prefix ends between 299.4 and 301 seconds on the future side, and between 299.3 and
// 301 on the past side.
TEST(AsString, DatesNearNowGetARelativePrefix) {
  TimeZone zone("UTC0");
  struct Case {
    double offset;  // from now, in seconds
    const char* prefix;
  } cases[] = {
      {120.4, "120 seconds from now, "},
      {299.4, "299 seconds from now, "},
      {1.6, "2 seconds from now, "},
      {0.5, "soon-ish "},
      {-0.5, "now-ish "},
      {-1.7, "2 seconds ago, "},
      {-100.6, "101 seconds ago, "},
      {-299.3, "299 seconds ago, "},
      {86400, ""},
      {-86400, ""},
      {-301, ""},
      {301, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    kr::Ref<KRDateRef> d = date(KRAbsoluteTimeGetCurrent() + c.offset);
    const std::string text = asString(d);
    // Searching backwards from position 0 tests only the start of the text. An empty prefix
    // matches whatever the text is, so the size check below is what catches an unwanted prefix at
    // 301 seconds.
    ASSERT_EQ(text.rfind(c.prefix, 0), 0u) << text;
    EXPECT_EQ(text.size(), std::string(c.prefix).size() + std::string("yyyy/mm/dd hh:mm:ss").size()) << text;
  }
}

TEST(AsString, Errors) {
  kr::Ref<const RZError> plain = RZError::errorWithDomain(RZOSStatusErrorDomain, -43);
  EXPECT_EQ(asString(plain.get()), "ERROR:\"RZOSStatusErrorDomain\" #-43");

  kr::Ref<KRMutableDictionaryRef> info = dict({{str("why"), str("because")}, {str("a"), integer(1)}});
  kr::Ref<const RZError> withInfo = RZError::errorWithDomain(KRSTR("Domain"), 5, info);
  EXPECT_EQ(asString(withInfo.get()), "ERROR:\"Domain\" #5 { \"a\"=1, \"why\"=\"because\" }");

  // The code is written as a signed 32-bit number.
  kr::Ref<const RZError> wide = RZError::errorWithDomain(KRSTR("Domain"), 0x1FFFFFFFFLL);
  // Of 0x1FFFFFFFF the low 32 bits remain, 0xFFFFFFFF, which is -1 when signed.
  EXPECT_EQ(asString(wide.get()), "ERROR:\"Domain\" #-1");

  // Inside a collection an error keeps its own form and is not quoted like a plain description.
  kr::Ref<KRArrayRef> nested = array({plain.get()});
  EXPECT_EQ(asString(nested), "( ERROR:\"RZOSStatusErrorDomain\" #-43)");
}

TEST(AsString, SerialNumbers) {
  struct Case {
    uint32_t high, low;
    const char* text;
  } cases[] = {{0, 0x1F, "ASN:0x0-0x1f:"}, {1, 0xABCDEF, "ASN:0x1-0xabcdef:"}, {0xFFFFFFFF, 0, "ASN:0xffffffff-0x0:"}};
  for (const Case& c : cases) {
    // Both halves are written in lowercase hexadecimal without padding, unlike the uppercase
    // digits used for numbers and data.
    kr::Ref<QBASNRef> asn = kr::adopt(_QBASNCreate(nullptr, c.high, c.low));
    ASSERT_NE(asn.get(), nullptr);
    EXPECT_EQ(asString(asn.get()), c.text);
  }
}

TEST(AsString, LongNonASCIIStringsAreWrittenWhole) {
  std::string text;
  for (int i = 0; i < 700; ++i) text += "\xC3\xA9";  // 1,400 UTF-8 bytes
  kr::Ref<KRMutableStringRef> s = kr::adopt(KRStringCreateMutable(nullptr, 0));
  KRStringAppendCString(s, text.c_str(), kKRStringEncodingUTF8);
  EXPECT_EQ(asString(s.get()), "\"" + text + "\"");
}

TEST(AsString, DeepNestingStopsAt512Levels) {
  kr::Ref<KRArrayRef> value = array({str("deep")});
  // Each pass wraps the previous array in a new one, which puts "deep" 100,001 arrays down, far
  // below the limit.
  for (int i = 0; i < 100000; ++i) value = array({value});
  const std::string text = asString(value);
  EXPECT_EQ(text.rfind("( ( ( ", 0), 0u);
  size_t opens = 0;
  // Each array opens with "( ", so the matches count the levels written. The last one, "( …)",
  // opens the same way and is the 512th; its content is replaced by the ellipsis.
  for (size_t at = text.find("( "); at != std::string::npos; at = text.find("( ", at + 2)) ++opens;
  EXPECT_EQ(opens, 512u);
  EXPECT_NE(text.find("( …)"), std::string::npos);
  EXPECT_EQ(text.find("deep"), std::string::npos);
}

}  // namespace
