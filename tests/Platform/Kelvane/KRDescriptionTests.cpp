// KRCopyDescription of every kind of value: alone, and as an element of a
// collection, where strings that are not plain words are quoted.
#include "ValueTestSupport.h"

#include "Support/GoldenFile.h"

#include <string>
#include <vector>

namespace {

using kvtest::describe;
using kvtest::dbl;
using kvtest::num;
using kvtest::str;

// Each value is described twice: alone, on a labelled line, and then as an element of one array
// that holds them all. The two forms stand in the same golden text, so a difference in quoting
// between them is visible there.
TEST(KRDescription, EveryKindOfValueAloneAndAsAnElement) {
  const uint8_t bytes[] = {0x00, 0x01, 0x7f, 0x80, 0xff, 0x10, 0x20, 0x30, 0x40};
  // Kept in a variable because it is both a row of its own and the base of the relative URL.
  const kr::Ref<KRURLRef> base = kr::adopt(KRURLCreateWithString(nullptr, KRSTR("http://example.com/a/"), nullptr));
  const kr::Ref<KRArrayRef> emptyArray = kr::adopt(KRArrayCreate(nullptr, nullptr, 0, &kKRTypeArrayCallBacks));
  const kr::Ref<KRSetRef> emptySet = kr::adopt(KRSetCreate(nullptr, nullptr, 0, &kKRTypeSetCallBacks));
  const kr::Ref<KRDictionaryRef> emptyDictionary = kr::adopt(
      KRDictionaryCreate(nullptr, nullptr, nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  // The booleans and the null object are wrapped without adopt, as no Create call hands over a
  // reference for them.
  const struct {
    const char* what;
    kr::Ref<KRTypeRef> value;
  } values[] = {
      {"word", str("plain")},
      {"dotted word", str("com.example.hello")},
      {"two words", str("two words")},
      {"empty string", str("")},
      {"quotes, backslash and newline", str("say \"hi\"\\\n")},
      {"tab", str("a\tb")},
      {"punctuation", str("a,b;c=d(e)")},
      {"non-ASCII", str("caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC")},
      {"integer", num(-42)},
      {"float", dbl(2.5)},
      {"true", kr::Ref<KRTypeRef>(kKRBooleanTrue)},
      {"false", kr::Ref<KRTypeRef>(kKRBooleanFalse)},
      {"null", kr::Ref<KRTypeRef>(kKRNull)},
      {"data", kr::adopt(KRDataCreate(nullptr, bytes, sizeof bytes))},
      {"empty data", kr::adopt(KRDataCreate(nullptr, bytes, 0))},
      {"date", kr::adopt(KRDateCreate(nullptr, 730902896))},
      {"date with a fraction", kr::adopt(KRDateCreate(nullptr, -0.5))},
      {"URL", base},
      {"relative URL", kr::adopt(KRURLCreateWithString(nullptr, KRSTR("b/c?q=1"), base))},
      {"file URL", kr::adopt(KRURLCreateWithFileSystemPath(nullptr, KRSTR("/tmp/a b"), kKRURLPOSIXPathStyle, false))},
      {"UUID", kr::adopt(KRUUIDCreateFromString(nullptr, KRSTR("e621e1f8-c36c-495a-93fc-0c247a3e6e5f")))},
      {"empty array", emptyArray},
      {"empty set", emptySet},
      {"empty dictionary", emptyDictionary},
  };
  std::string out;
  kr::Ref<KRMutableArrayRef> all = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  for (const auto& v : values) {
    // Stops if a value could not be created, for example when the UUID string is not accepted,
    // before null reaches describe and the array.
    ASSERT_TRUE(v.value) << v.what;
    // The brackets show where the description begins and ends, which matters for the empty string
    // and for text with a newline.
    out += std::string(v.what) + ": [" + describe(v.value) + "]\n";
    KRArrayAppendValue(all, v.value);
  }
  out += "all of them in an array:\n" + describe(all) + "\n";
  // The text follows the order of the rows. A new row changes the golden file in two places: its
  // own line and the array.
  qbtest::expectMatchesGolden(out, "KRCopyDescription-values.txt");
}

}  // namespace
