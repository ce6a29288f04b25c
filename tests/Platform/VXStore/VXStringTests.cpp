// The string pool: interning, reference counts, constant strings and the
// index under many insertions and removals.
#include "VXStoreTestSupport.h"

#include <random>
#include <string>

namespace {

using namespace vxtest;

// Exercises the string pool through its public calls, with a fresh store in every test so that no
// identifier or count carries over. A text goes in by interning, which yields a nonzero identifier
// and one reference, and stays findable until its references are released or for good once it is
// constant. Zero is the answer both for a text that is not there and for one the store refuses.
// The first and last tests end by validating the whole store, which covers the index as well as
// the answers seen by callers.
TEST(VXString, InternFindRetainRelease) {
  StoreRef store = makeStore();
  EXPECT_EQ(find(store, "public.jpeg"), 0u) << "finding creates nothing";
  VXStringID s = intern(store, "public.jpeg");
  ASSERT_NE(s, 0u);
  EXPECT_EQ(s & 3, 0u);
  EXPECT_EQ(find(store, "public.jpeg"), s);
  EXPECT_EQ(find(store, "PUBLIC.JPEG"), 0u) << "interning is exact";
  // Interning a present text takes another reference: the count is now 2, and the retain below
  // makes it 3. The finds add none, so exactly three releases free the string.
  EXPECT_EQ(intern(store, "public.jpeg"), s) << "equal texts are one string";
  EXPECT_EQ(text(store, s), "public.jpeg");
  EXPECT_TRUE(_VXStringIsValid(store, s));
  uint32_t length = 0;
  const char* inPlace = _VXStringGetCharacters(store, s, &length);
  ASSERT_NE(inPlace, nullptr);
  EXPECT_EQ(std::string(inPlace, length), "public.jpeg");
  EXPECT_EQ(inPlace[length], '\0');

  EXPECT_EQ(_VXStringRetain(store, s), 0);
  EXPECT_EQ(_VXStringRelease(store, s), 0);
  EXPECT_EQ(_VXStringRelease(store, s), 0);
  EXPECT_TRUE(_VXStringIsValid(store, s)) << "two references left of three";
  EXPECT_EQ(_VXStringRelease(store, s), 0);
  EXPECT_FALSE(_VXStringIsValid(store, s)) << "the last release frees it";
  EXPECT_EQ(find(store, "public.jpeg"), 0u);
  // A freed identifier is reported as an error or null by each call, not treated as a string with
  // a count of zero.
  EXPECT_EQ(_VXStringRelease(store, s), -9499);
  EXPECT_EQ(_VXStringRetain(store, s), -9499);
  EXPECT_EQ(_VXStringCopyKRString(store, s), nullptr);
  EXPECT_EQ(_VXStringGetCharacters(store, s, &length), nullptr);
  EXPECT_EQ(_VXStringGetCharacters(nullptr, s, &length), nullptr);
  VXStringID again = intern(store, "public.jpeg");
  EXPECT_NE(again, s) << "a freed string's identifier is not reused";
  EXPECT_TRUE(_VXStoreValidate(store, kVXStoreValidateEverything));
}

TEST(VXString, ConstantStringsOutliveReleases) {
  StoreRef store = makeStore();
  VXStringID c = _VXGetConstStringForCharacters(store, "public.url-scheme", 17);
  ASSERT_NE(c, 0u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(_VXStringRelease(store, c), 0);
  EXPECT_TRUE(_VXStringIsValid(store, c));
  VXStringID s = intern(store, "com.orvane.ostype");
  // The string held one reference from interning, so without this call the first release would
  // free it and the second would return -9499.
  EXPECT_EQ(_VXStringMakeConst(store, s), 0);
  EXPECT_EQ(_VXStringRelease(store, s), 0);
  EXPECT_EQ(_VXStringRelease(store, s), 0);
  EXPECT_TRUE(_VXStringIsValid(store, s));
  EXPECT_EQ(_VXGetConstStringForCharacters(store, "com.orvane.ostype", 17), s);
}

TEST(VXString, TextsTheStoreTakesAndRefuses) {
  StoreRef store = makeStore();
  struct Case {
    // A std::string with an explicit length keeps the embedded nul; built from a plain literal,
    // that case would shrink to "nul".
    std::string bytes;
    bool accepted;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xC3\xA9", true},
      {"\xF0\x9F\x98\x80 emoji", true},
      {std::string("nul\0inside", 10), true},
      {"\xC3\x28", false},          // broken sequence
      {"\xC0\xAF", false},          // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // beyond U+10FFFF
      {"\xFF", false},
      // Past a run of ASCII read sixteen bytes at a time.
      {"sixteen ascii ch caf\xC3\xA9", true},
      {"sixteen ascii ch\xC3\x28", false},
      {"sixteen ascii chars and \xFF", false},
  };
  for (const Case& c : cases) {
    VXStringID s = intern(store, c.bytes);
    // The empty text counts as accepted, so it must get a nonzero identifier too.
    EXPECT_EQ(s != 0, c.accepted) << c.bytes;
    if (s) {
      kr::Ref<KRStringRef> copy = kr::adopt(_VXStringCopyKRString(store, s));
      ASSERT_TRUE(copy);
      EXPECT_EQ(find(store, c.bytes), s);
    }
  }
  EXPECT_EQ(_VXCopyStringForCharacters(store, nullptr, 3), 0u);
  // The literal holds only two bytes, so the length has to be refused before the characters are
  // read.
  EXPECT_EQ(_VXCopyStringForCharacters(store, "x", kVXStringMaxLength + 1), 0u);
}

// Many strings with shared hash chains, removed in a random order: every
// string still present is found, every removed one is not.
TEST(VXString, IndexStaysCompleteThroughGrowthAndRemoval) {
  StoreRef store = makeStore();
  std::vector<std::string> texts;
  std::vector<VXStringID> ids;
  for (int i = 0; i < 20000; ++i) {
    // Indices 6 and 7 give "com.example.app3" and "com.example.App3". All texts differ, so each
    // identifier holds one reference and a single release removes it.
    texts.push_back((i % 2 ? "com.example.App" : "com.example.app") + std::to_string(i / 2));  // case twins
    ids.push_back(intern(store, texts.back()));
    ASSERT_NE(ids.back(), 0u);
  }
  std::mt19937 rng(7);
  std::vector<size_t> order(texts.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  std::vector<bool> live(texts.size(), true);
  for (size_t k = 0; k < order.size() / 2; ++k) {
    ASSERT_EQ(_VXStringRelease(store, ids[order[k]]), 0);
    // Marked by the text's own index, not by k, because the check below walks the texts in
    // insertion order.
    live[order[k]] = false;
  }
  // Runs after all 10000 removals, so a survivor lost when a neighbour in its chain was unlinked
  // shows up here.
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(find(store, texts[i]), live[i] ? ids[i] : 0u) << texts[i];
  EXPECT_TRUE(_VXStoreValidate(store, kVXStoreValidateEverything));
}

}  // namespace
