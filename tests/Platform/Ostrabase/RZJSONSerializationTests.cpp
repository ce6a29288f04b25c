/*
 * Checks the JSON writer and reader against fixed texts, in both directions and for refusals. The
 * helpers write and read turn objects into text and back, and debugText takes the explanation out
 * of an error. Most tests walk a table of cases, naming the running one with SCOPED_TRACE, so a
 * failure tells which row it belongs to. Refusals are checked by domain, code and a part of the
 * explanation, and for malformed text that part mostly includes the byte offset.
 */
#include "OstrabaseTestSupport.h"

#include <cmath>

using namespace oztest;

namespace {

// A failure comes back as a marker that is not JSON, so it cannot be confused with written text
// and both outcomes can be compared as strings. The refusal test relies on this marker.
std::string write(const kr::Object* obj, RZJSONWritingOptions options = 0, Ref<const RZError>* error = nullptr) {
  Ref<KRDataRef> data = RZJSONSerialization::dataWithJSONObject(obj, options, error);
  return data ? bytesOf(data) : "<failed>";
}

// The length travels with the view, so text holding a NUL byte reaches the reader whole.
Any read(std::string_view json, RZJSONReadingOptions options = 0, Ref<const RZError>* error = nullptr) {
  return RZJSONSerialization::JSONObjectWithData(bytes(json), options, error);
}

// The explanation is stored in the user info under RZDebugDescriptionErrorKey; a null error gives
// a fixed text, so a failing check can still print something.
std::string debugText(const RZError* e) {
  return e ? text(rz::handle<KRStringRef>(e->userInfoValue(RZDebugDescriptionErrorKey))) : "(no error)";
}

}  // namespace

TEST(RZJSONSerialization, WritesGoldenText) {
  // As a float, a third is written with the digits a float needs, 0.33333334. Widened to a double
  // first, it would come out as 0.3333333432674408.
  float third = 1.0f / 3.0f;
  Ref<KRNumberRef> single = kr::adopt(KRNumberCreate(nullptr, kKRNumberFloat32Type, &third));
  int8_t small = -8;
  Ref<KRNumberRef> int8 = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt8Type, &small));
  // Each value is owned by its row, so the temporaries it was built from may go. The expected
  // texts fix some choices that are easy to break: 2.0 is written as 2, negative zero keeps its
  // sign, a slash is escaped, and byte 0x7f and non-ASCII text pass unescaped. Sorted keys go by
  // character code and not by alphabet: B (0x42), b (0x62), v (0x76), then é.
  struct Case {
    const char* what;
    Any value;
    RZJSONWritingOptions options;
    const char* json;
  } cases[] = {
      {"empty object", any(dict({}).get()), 0, "{}"},
      {"empty array", any(array({}).get()), 0, "[]"},
      {"dictionary order kept", any(dict({{"v", any(num(2).get())}, {"b", any(str("x").get())}, {"a", any(kKRNull)}}).get()), 0,
       "{\"v\":2,\"b\":\"x\",\"a\":null}"},
      {"sorted keys", any(dict({{"v", any(num(2).get())}, {"b", any(str("x").get())}, {"\u00e9", any(kKRNull)}, {"B", any(kKRBooleanTrue)}}).get()),
       RZJSONWritingSortedKeys, "{\"B\":true,\"b\":\"x\",\"v\":2,\"\u00e9\":null}"},
      {"nested", any(array({any(array({any(dict({{"k", any(array({}).get())}}).get())}).get()), any(kKRBooleanFalse)}).get()), 0,
       "[[{\"k\":[]}],false]"},
      {"integers", any(array({any(num(0).get()), any(num(-1).get()), any(num(INT64_MAX).get()), any(num(INT64_MIN).get()), any(int8.get())}).get()), 0,
       "[0,-1,9223372036854775807,-9223372036854775808,-8]"},
      {"doubles", any(array({any(dbl(2.0).get()), any(dbl(0.1).get()), any(dbl(-1.5e300).get()), any(dbl(5e-324).get()), any(dbl(-0.0).get())}).get()), 0,
       "[2,0.1,-1.5e+300,5e-324,-0]"},
      {"float kind", any(array({any(single.get())}).get()), 0, "[0.33333334]"},
      {"escapes", any(str("a\"b\\c/d\b\f\n\r\t\x01\x1f\x7f").get()), RZJSONWritingFragmentsAllowed,
       "\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\""},
      {"non-ASCII as is", any(str("\u00e9\u2028\U0001F600").get()), RZJSONWritingFragmentsAllowed,
       "\"\u00e9\u2028\U0001F600\""},
      {"bundle identifier fragment", any(str("com.orvane.Mail").get()), RZJSONWritingFragmentsAllowed, "\"com.orvane.Mail\""},
      {"path fragment", any(str("/Applications/Mail.app").get()), RZJSONWritingFragmentsAllowed,
       "\"\\/Applications\\/Mail.app\""},
      {"number fragment", any(num(12).get()), RZJSONWritingFragmentsAllowed, "12"},
      {"null fragment", any(kKRNull), RZJSONWritingFragmentsAllowed, "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ref<const RZError> error;
    // The description of the error is printed on a mismatch, since the marker alone would not say
    // why writing failed.
    EXPECT_EQ(write(c.value, c.options, &error), c.json) << describe(error);
  }
}

TEST(RZJSONSerialization, RefusesWhatJSONCannotHold) {
  Ref<KRDateRef> date = kr::adopt(KRDateCreate(nullptr, 0));
  // Built by hand because the dict helper takes strings as keys, and this case needs a number.
  Ref<KRDictionaryRef> numberKey;
  {
    const void* k = num(1).leak();
    const void* v = str("x").leak();
    numberKey = kr::adopt(KRDictionaryCreate(nullptr, &k, &v, 1, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
    // The dictionary retained both through its callbacks; this gives back the references that leak
    // left with the test.
    KRRelease(k), KRRelease(v);
  }
  // The first array is one level and the loop adds kMaxDepth + 1 more, so the result is two levels
  // past the limit.
  Ref<KRArrayRef> deep = array({});
  for (int i = 0; i < RZJSONSerialization::kMaxDepth + 1; ++i) deep = array({any(deep.get())});
  // The field says holds a part of the expected explanation, found by searching, so a row can
  // leave out wording that does not matter to it.
  struct Case {
    const char* what;
    Any value;
    RZJSONWritingOptions options;
    const char* says;
  } cases[] = {
      {"top-level string", any(str("x").get()), 0, "Invalid top-level type"},
      {"null object", nullptr, RZJSONWritingFragmentsAllowed, "Null value"},
      {"date", any(array({any(date.get())}).get()), 0, "Invalid type in JSON write (RZDate)"},
      {"data", any(array({any(bytes("x").get())}).get()), 0, "Invalid type in JSON write (RZData)"},
      {"object", any(array({Shape::make("s", 1).get()}).get()), 0, "Invalid type in JSON write (OZShape)"},
      {"non-string key", any(numberKey.get()), 0, "(non-string) key"},
      {"NaN", any(array({any(dbl(std::nan("")).get())}).get()), 0, "NaN or infinity"},
      {"infinity", any(array({any(dbl(INFINITY).get())}).get()), 0, "NaN or infinity"},
      {"too deep", any(deep.get()), 0, "deeper than 512"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ref<const RZError> error;
    EXPECT_EQ(write(c.value, c.options, &error), "<failed>");
    // Stops here if there is no error, because the checks below go through the pointer.
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->hasDomain(RZMochrelErrorDomain));
    EXPECT_EQ(error->code(), RZPropertyListWriteInvalidError);
    EXPECT_NE(debugText(error).find(c.says), std::string::npos) << debugText(error);
  }
}

TEST(RZJSONSerialization, ReadsValues) {
  // The numbers sit on the borders between integer and double. 18446744073709551616 is 2 to the
  // 64th, one more than 64 bits can hold, while -9223372036854775808 is exactly INT64_MIN and must
  // stay an integer. The last string writes a character beyond 16 bits as a surrogate pair, which
  // must be joined into one.
  Any v = read(" {\"v\":2,\"p\":\"x\", \"pt\": 4, \"b\":\"com.orvane.Mail\",\"P\":\"\\/Applications\\/Mail.app\","
               "\"a\":[true,false,null,-0.5,1e3,18446744073709551616,-9223372036854775808],\"u\":\"\\u00e9\\ud83d\\ude00\"} ");
  ASSERT_TRUE(v);
  ASSERT_TRUE(rz::isKindOf(v, RZClass::dictionary()));
  auto d = rz::handle<KRDictionaryRef>(v.get());
  auto get = [&](const char* key) { return static_cast<const kr::Object*>(KRDictionaryGetValue(d, str(key))); };
  EXPECT_EQ(text(rz::handle<KRStringRef>(get("P"))), "/Applications/Mail.app");
  EXPECT_EQ(text(rz::handle<KRStringRef>(get("u"))), "\u00e9\U0001F600");
  EXPECT_FALSE(KRNumberIsFloatType(rz::handle<KRNumberRef>(get("pt"))));
  EXPECT_TRUE(KREqual(get("pt"), num(4).get()));
  auto a = rz::handle<KRArrayRef>(get("a"));
  ASSERT_EQ(KRArrayGetCount(a), 7);
  // Compared by address: true and null come back as the shared constants, not as equal objects.
  EXPECT_EQ(KRArrayGetValueAtIndex(a, 0), kKRBooleanTrue);
  EXPECT_EQ(KRArrayGetValueAtIndex(a, 2), kKRNull);
  auto n = [&](KRIndex i) { return static_cast<KRNumberRef>(KRArrayGetValueAtIndex(a, i)); };
  EXPECT_TRUE(KRNumberIsFloatType(n(3)));
  EXPECT_TRUE(KRNumberIsFloatType(n(4))) << "an exponent makes a double";
  EXPECT_TRUE(KRNumberIsFloatType(n(5))) << "too large for 64 bits: a double";
  EXPECT_FALSE(KRNumberIsFloatType(n(6)));
  // Without its sign this number is one above INT64_MAX, so reading the digits first and negating
  // afterwards would not fit a signed 64-bit integer.
  EXPECT_TRUE(KREqual(n(6), num(INT64_MIN).get()));

  Ref<const RZError> error;
  EXPECT_TRUE(KREqual(read("\"x\"", RZJSONReadingFragmentsAllowed, &error).get(), str("x").get())) << describe(error);
  EXPECT_TRUE(KREqual(read(" 7 ", RZJSONReadingFragmentsAllowed).get(), num(7).get()));
  // Numbers too small for a double are accepted, unlike 1e400, which is refused as too large. The
  // third one has a huge exponent on a zero.
  Any tiny = read("[1e-400, -1e-400, 0.0000e-99999]");
  ASSERT_TRUE(tiny) << "underflow reads as zero";
  EXPECT_TRUE(KREqual(KRArrayGetValueAtIndex(rz::handle<KRArrayRef>(tiny.get()), 0), dbl(0).get()));
  Any dup = read("{\"k\":1,\"k\":2}");
  ASSERT_TRUE(dup);
  EXPECT_TRUE(KREqual(KRDictionaryGetValue(rz::handle<KRDictionaryRef>(dup.get()), str("k")), num(2).get()))
      << "a repeated key keeps its last value";
  // Exactly at the limit: 512 opening brackets and as many closing ones. The table of malformed
  // text has 513 and must fail.
  std::string nested(RZJSONSerialization::kMaxDepth, '[');
  nested += std::string(RZJSONSerialization::kMaxDepth, ']');
  EXPECT_TRUE(read(nested)) << "512 levels are allowed";
}

TEST(RZJSONSerialization, WrittenTextReadsBackTheSame) {
  // 0.30000000000000004 differs from 0.3 in the last bit of a double, so a writer that drops
  // digits is caught here. The string covers the escapes for slash and quote.
  Any value = any(dict({{"list", any(array({any(num(1).get()), any(dbl(0.30000000000000004).get()), any(str("a/\"b\"").get())}).get())},
                        {"none", any(kKRNull)}, {"yes", any(kKRBooleanTrue)}}).get());
  std::string json = write(value);
  Any back = read(json);
  ASSERT_TRUE(back) << json;
  EXPECT_TRUE(KREqual(back.get(), value.get())) << json;
  // The second writing matches only if reading kept the order of the keys and the exact numbers.
  EXPECT_EQ(write(back), json) << "byte-stable";
}

TEST(RZJSONSerialization, MalformedTextIsRefusedWithItsOffset) {
  // Offsets count bytes from zero and point at the start of what is wrong. In ["\x"] the backslash
  // is byte 2, and for 1e400 it is the first digit and not the end of the number. Where the data
  // stops too early, the offset is its length: [1,2 gives 4. The text is a std::string because one
  // row holds a NUL byte, for which the length is given explicitly.
  struct Case {
    const char* what;
    std::string json;
    RZJSONReadingOptions options;
    const char* says;
  } cases[] = {
      {"empty", "", 0, "No JSON text at byte offset 0."},
      {"only space", "  \n", 0, "No JSON text at byte offset 3."},
      {"fragment not allowed", "\"x\"", 0, "fragments are not allowed at byte offset 0."},
      {"number fragment not allowed", "12", 0, "fragments are not allowed"},
      {"garbage after", "[1] x", 0, "Garbage after the JSON text at byte offset 4."},
      {"trailing comma in array", "[1,]", 0, "Unexpected character ']' at byte offset 3."},
      {"trailing comma in object", "{\"a\":1,}", 0, "Expected a string key at byte offset 7."},
      {"unclosed array", "[1,2", 0, "Unexpected end of data at byte offset 4."},
      {"unclosed string", "[\"abc", 0, "Unexpected end of data at byte offset 5."},
      {"single quotes", "['a']", 0, "Unexpected character ''' at byte offset 1."},
      {"key without quotes", "{a:1}", 0, "Expected a string key at byte offset 1."},
      {"missing colon", "{\"a\" 1}", 0, "Expected ':' after a key at byte offset 5."},
      {"comment", "[1 /* c */]", 0, "Unexpected character '/' at byte offset 3."},
      {"leading zero", "[01]", 0, "Unexpected character '1' at byte offset 2."},
      {"bare minus", "[-]", 0, "Unexpected character ']' at byte offset 2."},
      {"dot without digits", "[1.]", 0, "Unexpected character ']' at byte offset 3."},
      {"exponent without digits", "[1e+]", 0, "Unexpected character ']' at byte offset 4."},
      {"plus sign", "[+1]", 0, "Unexpected character '+' at byte offset 1."},
      {"too large", "[1e400]", 0, "Number too large for a double at byte offset 1."},
      {"NaN word", "[NaN]", 0, "Unexpected character 'N' at byte offset 1."},
      {"misspelt true", "[tru]", 0, "Unexpected character 't' at byte offset 1."},
      {"raw control character", "[\"a\nb\"]", 0, "Unescaped control character in a string at byte offset 3."},
      {"bad escape", "[\"\\x\"]", 0, "Invalid escape sequence at byte offset 2."},
      {"short unicode escape", "[\"\\u12\"]", 0, "Invalid \\u escape at byte offset 2."},
      {"lone low surrogate", "[\"\\udc00\"]", 0, "Unpaired surrogate in a \\u escape at byte offset 2."},
      {"lone high surrogate", "[\"\\ud800x\"]", 0, "Unpaired surrogate in a \\u escape at byte offset 2."},
      {"high then non-low", "[\"\\ud800\\u0041\"]", 0, "Unpaired surrogate"},
      {"invalid UTF-8", "[\"\xff\"]", 0, "Invalid UTF-8 in a string at byte offset 2."},
      {"overlong UTF-8", "[\"\xc0\xaf\"]", 0, "Invalid UTF-8"},
      {"UTF-8 surrogate", "[\"\xed\xa0\x80\"]", 0, "Invalid UTF-8"},
      {"truncated UTF-8", "[\"\xe2\x82", 0, "Invalid UTF-8"},
      {"above U+10FFFF", "[\"\xf4\x90\x80\x80\"]", 0, "Invalid UTF-8"},
      {"byte-order mark", "\xef\xbb\xbf[]", 0, "fragments are not allowed"},
      {"byte outside a string", "[\x01]", 0, "Unexpected byte 0x01 at byte offset 1."},
      {"too deep", std::string(513, '['), 0, "Nesting deeper than 512 levels at byte offset 512."},
      {"NUL byte", std::string("[1]\0", 4), 0, "Garbage after the JSON text at byte offset 3."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ref<const RZError> error;
    EXPECT_FALSE(read(c.json, c.options, &error));
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->hasDomain(RZMochrelErrorDomain));
    // One code covers all malformed text, so only the explanation tells the causes apart.
    EXPECT_EQ(error->code(), RZPropertyListReadCorruptError);
    EXPECT_NE(debugText(error).find(c.says), std::string::npos) << debugText(error);
  }
  EXPECT_FALSE(RZJSONSerialization::JSONObjectWithData(nullptr, 0, nullptr)) << "no data, no error out-parameter";
}
