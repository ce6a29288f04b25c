// The case-insensitive hash, equality and collection callbacks.
#include "base/ZKRCaseInsensitiveString.h"

#include "Kelvane/Kelvane.h"
#include "Log/Sink.h"

#include <gtest/gtest.h>

#include <string>

namespace {

kr::Ref<KRStringRef> str(std::string_view utf8) { return kr::makeString(utf8); }

TEST(ZKRCaseInsensitiveHash, Values) {
  // Computed by hand from h = count; h = h * 17 + (b & 0xDF); (h << (count & 7)) + h.
  struct Case {
    std::string bytes;
    uint64_t hash;
  } cases[] = {
      {"", 0},
      {"a", 0xf6},
      {"A", 0xf6},
      {"@", 0xf3},
      {"`", 0xf3},  // clearing 0x20 makes these two alike as well
      {"Info.plist", 0x85a85986b190},
      {"INFO.PLIST", 0x85a85986b190},
      {"public.jpeg", 0x118c88ddc8bf8e},
      {"\xC3\xA9", 0x4eb6},
      {std::string(128, 'x'), 0xedffc088bc8d9900},
      {std::string(129, 'x'), 0x32758ed464dbbd83},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 16));
    EXPECT_EQ(_ZKRHash8BitCaseInsensitive(c.bytes.data(), static_cast<uint32_t>(c.bytes.size())), c.hash);
    kr::Ref<KRStringRef> s = str(c.bytes);
    // Hashing through a string object must give the value of its UTF-8 bytes, also for é, where
    // the count is 2 bytes and not 1 character.
    EXPECT_EQ(_ZKRStringHashCaseInsensitive(s.get()), c.hash);
  }
}

TEST(ZKRCaseInsensitiveHash, LongTextsMixOnlyTheirFirstAndLast64Bytes) {
  // With 129 bytes the first 64 are indexes 0 to 63 and the last 64 are 65 to 128, so index 64
  // alone is left out. At 128 bytes the two halves meet and nothing is skipped.
  std::string a(129, 'k'), b = a, c = a, d = a;
  b[64] = 'Q';   // the 65th byte is not mixed in
  c[63] = 'Q';   // the 64th is
  d[65] = 'Q';   // and so is the first of the last 64
  auto h = [](const std::string& s) { return _ZKRHash8BitCaseInsensitive(s.data(), static_cast<uint32_t>(s.size())); };
  EXPECT_EQ(h(a), h(b));
  EXPECT_NE(h(a), h(c));
  EXPECT_NE(h(a), h(d));
}

TEST(ZKRCaseInsensitiveHash, AValueThatIsNotAStringHashesToZeroAndLogs) {
  // The sink has to exist before the call, or the message would not be captured.
  Log::CaptureSink capture;
  kr::Ref<KRDataRef> data = kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>("a"), 1));
  EXPECT_EQ(_ZKRStringHashCaseInsensitive(data.get()), 0u);
  ASSERT_EQ(capture.entries().size(), 1u);
  EXPECT_EQ(capture.entries()[0].level, Log::Level::Error);
  EXPECT_EQ(capture.entries()[0].category, "default");
  EXPECT_EQ(capture.entries()[0].text, "Quaybell: unable to create character buffer for string to be hashed");
}

TEST(ZKRCaseInsensitiveEquality, FoldsASCIIOnlyAndAgreesWithTheHash) {
  // Equality is stricter than the hash: it folds only A to Z, so pairs that merely differ by 0x20,
  // such as @ and `, stay different. Equal strings must share a hash, but a shared hash proves
  // nothing.
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"abc", "ABC", true},
      {"Info.plist", "INFO.PLIST", true},
      {"abc", "abd", false},
      {"abc", "abcd", false},
      {"@", "`", false},  // alike in the hash, not equal
      {"\xC3\xA9", "\xC3\x89", false},  // é and É: beyond ASCII nothing folds
      {"stra\xC3\x9F" "e", "STRASSE", false},
      {"", "", true},
      // Eight bytes and more compare eight at a time.
      {"Com.Orvane.QUAYBELL.database", "com.orvane.quaybell.DATABASE", true},
      {"com.orvane.quaybell.database", "com.orvane.quaybell.databasf", false},
      {"\xC3\x89\xC3\x89\xC3\x89\xC3\x89", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", false},  // ÉÉÉÉ / éééé
      {"[\\]^_@@@x", "{|}~\x7f```X", false},  // neighbours of the letters differ by 0x20 as well
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    kr::Ref<KRStringRef> a = str(c.a), b = str(c.b);
    EXPECT_EQ(_ZKRStringEqualCaseInsensitive(a.get(), b.get()) != 0, c.equal);
    // Swapping the arguments must not change the answer, which a collection relies on when it
    // compares a stored value with a probe.
    EXPECT_EQ(_ZKRStringEqualCaseInsensitive(b.get(), a.get()) != 0, c.equal);
    if (c.equal) {
      EXPECT_EQ(_ZKRStringHashCaseInsensitive(a.get()), _ZKRStringHashCaseInsensitive(b.get()));
    }
  }
}

TEST(ZKRCaseInsensitiveCallBacks, SetsAndDictionariesHoldOneOfEachSpelling) {
  kr::Ref<KRMutableSetRef> set = kr::adopt(KRSetCreateMutable(nullptr, 0, &_kZKRCaseInsensitiveStringSetCallBacks));
  // Each temporary string is released right after the call, so the set's own retain is what keeps
  // the stored spelling alive.
  for (const char* s : {"abc", "ABC", "Abc", "\xC3\xA9", "\xC3\x89"}) KRSetAddValue(set, str(s).get());
  EXPECT_EQ(KRSetGetCount(set), 3);  // abc, é, É
  EXPECT_TRUE(KRSetContainsValue(set, str("aBC").get()));

  kr::Ref<KRMutableDictionaryRef> dict = kr::adopt(KRDictionaryCreateMutable(
      nullptr, 0, &_kZKRCaseInsensitiveStringDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  KRDictionarySetValue(dict, str("Info.plist").get(), str("one").get());
  // The second spelling finds the first entry and replaces its value, so the count stays 1. The
  // lookup below uses a third spelling and still gets "two".
  KRDictionarySetValue(dict, str("INFO.PLIST").get(), str("two").get());
  EXPECT_EQ(KRDictionaryGetCount(dict), 1);
  EXPECT_EQ(kr::utf8(static_cast<KRStringRef>(KRDictionaryGetValue(dict, str("info.plist").get()))), "two");

  kr::Ref<KRMutableArrayRef> array =
      kr::adopt(KRArrayCreateMutable(nullptr, 0, &_kZKRCaseInsensitiveStringArrayCallBacks));
  KRArrayAppendValue(array, str("public.JPEG").get());
  // Arrays don't hash, so this search rests on the equality callback alone.
  EXPECT_TRUE(KRArrayContainsValue(array, KRRangeMake(0, 1), str("PUBLIC.jpeg").get()));
}

TEST(ZKRCaseInsensitiveCallBacks, RetainAndReleaseKeepTheCount) {
  kr::Ref<KRStringRef> s = str("counted");
  // Counts are compared with this starting value, since how many references a new string has is
  // not fixed by the test.
  const KRIndex before = KRGetRetainCount(s);
  EXPECT_EQ(_ZKRRetain(nullptr, s.get()), s.get());
  EXPECT_EQ(KRGetRetainCount(s), before + 1);
  _ZKRRelease(nullptr, s.get());
  EXPECT_EQ(KRGetRetainCount(s), before);
}

TEST(ZKRCaseInsensitiveCallBacksDeathTest, NullValuesAreAssertionFailures) {
  // The failing call runs in a child process, and the pattern is matched against what that process
  // writes to standard error. The DeathTest suffix makes the test run ahead of ordinary ones.
  EXPECT_DEATH(_ZKRRetain(nullptr, nullptr), "Invalid parameter not satisfying: ptr != NULL");
  EXPECT_DEATH(_ZKRRelease(nullptr, nullptr), "_ZKRRelease.*KRUtils.*Invalid parameter not satisfying: ptr != NULL");
}

}  // namespace
