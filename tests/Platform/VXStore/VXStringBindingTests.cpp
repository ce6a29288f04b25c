// String-binding stores: exact and case-insensitive lookups, the folding
// rule, the lists and the references held on key strings.
#include "VXStoreTestSupport.h"

#include "Kelvane/KRArray.h"

#include <map>
#include <set>

namespace {

using namespace vxtest;

// Exercises a store's string bindings: lists of 32-bit values filed under an interned string and
// found again by text or by identifier. SetUp adds one table and initialises two maps on it, one
// that ignores case and one that does not, so a list bound through the first can be read through
// both. Tests write with bind() and read with lookup(), and call the store functions directly
// where identifiers, references or status codes matter. The later ones collect the store from
// inside a walk and remove a third of 4000 keys, then validate the whole store.
class VXStringBinding : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = makeStore();
    ASSERT_EQ(VXStringBindingStoreAddTable(store_, "ExtensionBinding"), 0);
    VXStringID tagClass = _VXGetConstStringForCharacters(store_, "public.filename-extension", 25);
    ASSERT_EQ(VXStringBindingStoreInit(store_, "ExtensionBinding", tagClass, TRUE, &folded_), 0);
    ASSERT_EQ(VXStringBindingStoreInit(store_, "ExtensionBinding", 0, FALSE, &exact_), 0);
    EXPECT_EQ(folded_.bindingClass, tagClass);
  }

  // Binds text to a new array of the values; gives the key string.
  VXStringID bind(const std::string& text, std::vector<uint32_t> list) {
    // The reference from this intern is not released here. With the store's own reference on the
    // key that makes two, which the reference test below counts on.
    VXStringID s = intern(store_, text);
    VXArrayID array = _VXArrayCreate(store_, list.data(), static_cast<uint32_t>(list.size()), nullptr);
    EXPECT_EQ(VXStringBindingSetBindings(store_, &folded_, s, array), 0);
    return s;
  }

  // Searches by raw text, so this helper interns nothing, and passes null for the key it does not
  // need. A miss returns an empty vector, just as a bound but empty list would.
  std::vector<uint32_t> lookup(const VXStringBindingStore& map, const std::string& text) {
    VXArrayID array = 0;
    if (!VXStringBindingFindStringAndBindings(store_, &map, text.data(), static_cast<uint32_t>(text.size()), nullptr,
                                              &array))
      return {};
    return values(store_, array);
  }

  StoreRef store_;
  VXStringBindingStore folded_, exact_;
};

TEST_F(VXStringBinding, FoldingRule) {
  bind("pdf", {4});
  // The literal is split because a hex escape takes every hex digit that follows: unsplit, the "c"
  // of "cole" would become part of the escape.
  bind("\xC3\xA9" "cole", {8});       // "école"
  bind("stra\xC3\x9F" "e", {12});     // "straße"
  bind("k", {16});
  struct Case {
    std::string text;
    std::vector<uint32_t> folded;
    std::vector<uint32_t> exact;
  } cases[] = {
      {"pdf", {4}, {4}},
      {"PDF", {4}, {}},
      {"Pdf", {4}, {}},
      {"pdfx", {}, {}},
      {"\xC3\x89" "COLE", {8}, {}},       // "ÉCOLE": Unicode simple folding
      {"STRASSE", {}, {}},                 // one code point folds to one: no "ß" = "ss"
      {"STRA\xE1\xBA\x9E" "E", {12}, {}},  // capital sharp s folds to "ß"
      {"\xE2\x84\xAA", {16}, {}},          // the Kelvin sign folds to "k"
      {"K", {16}, {}},
  };
  // Each text goes through both maps. The exact one may answer only for "pdf", the one case
  // spelled as it was bound.
  for (const Case& c : cases) {
    EXPECT_EQ(lookup(folded_, c.text), c.folded) << c.text;
    EXPECT_EQ(lookup(exact_, c.text), c.exact) << c.text;
  }
}

TEST_F(VXStringBinding, LongAndMixedTextsFoldAlike) {
  std::string lower = "com.orvane.device-model-code.with.a.long.tail.\xC3\xA9t\xC3\xA9";
  std::string upper = "COM.ORVANE.DEVICE-MODEL-CODE.WITH.A.LONG.TAIL.\xC3\x89T\xC3\x89";
  bind(lower, {20});
  EXPECT_EQ(lookup(folded_, upper), (std::vector<uint32_t>{20}));
  // Interning is exact, so this is a different string from the bound key. Its identifier must
  // still lead to the list in the folding map and to 0 in the exact one.
  VXStringID u = intern(store_, upper);
  EXPECT_NE(_VXStringBindingGetBindings(store_, &folded_, u), 0u) << "by identifier too";
  EXPECT_EQ(_VXStringBindingGetBindings(store_, &exact_, u), 0u);
}

TEST_F(VXStringBinding, SetReplacesRemoveDropsAndKeysStayReferenced) {
  VXStringID lower = bind("jpg", {4, 8});
  VXStringID upper = intern(store_, "JPG");
  VXArrayID replacement = _VXArrayCreate(store_, nullptr, 0, nullptr);
  ASSERT_EQ(_VXArrayAppendValue(store_, replacement, 12), 0);
  // Binding a case twin in the case-insensitive store replaces the list and
  // keeps the first key.
  ASSERT_EQ(VXStringBindingSetBindings(store_, &folded_, upper, replacement), 0);
  VXStringID key = 0;
  VXArrayID array = 0;
  // A third spelling, neither bound nor interned here, has to reach the entry, so the key that
  // comes back shows which of the two interned twins the store kept.
  ASSERT_TRUE(VXStringBindingFindStringAndBindings(store_, &folded_, "jPg", 3, &key, &array));
  EXPECT_EQ(key, lower);
  EXPECT_EQ(array, replacement);

  // The store keeps its own reference on the key.
  ASSERT_EQ(_VXStringRelease(store_, lower), 0);
  EXPECT_TRUE(_VXStringIsValid(store_, lower));
  // Removal also goes by folding: upper was never the stored key, yet it names the entry held
  // under lower. A second removal finds nothing and gives -9499.
  EXPECT_EQ(VXStringBindingRemoveBindings(store_, &folded_, upper), 0);
  EXPECT_FALSE(_VXStringIsValid(store_, lower)) << "dropping the binding drops the last reference";
  EXPECT_EQ(VXStringBindingRemoveBindings(store_, &folded_, upper), -9499);
  EXPECT_EQ(_VXStringBindingGetBindings(store_, &folded_, upper), 0u);

  EXPECT_EQ(VXStringBindingSetBindings(store_, &folded_, upper, 0), -9499) << "a missing array";
  EXPECT_EQ(VXStringBindingSetBindings(store_, &folded_, 0, replacement), -9499) << "a missing string";
  EXPECT_TRUE(_VXStoreValidate(store_, kVXStoreValidateEverything));
}

TEST_F(VXStringBinding, EnumerationOfOneStringAndOfAll) {
  bind("html", {4, 6, 8});
  bind("htm", {12});
  bind("txt", {16, 20});
  std::vector<uint32_t> seen;
  _VXStringBindingEnumerate(store_, &folded_, intern(store_, "HTML"), [&](uint32_t value, bool* stop) {
    // The value is recorded before the stop flag is set, so 6 is still seen and 8 is not.
    seen.push_back(value);
    *stop = value == 6;
  });
  EXPECT_EQ(seen, (std::vector<uint32_t>{4, 6})) << "list order, until the block stops";

  std::map<std::string, std::vector<uint32_t>> all;
  // Collecting into a map makes the comparison independent of the order in which the walk visits
  // the keys.
  _VXStringBindingEnumerateAllBindings(store_, &folded_, [&](VXStringID string, VXArrayID array, bool*) {
    all[text(store_, string)] = values(store_, array);
  });
  std::map<std::string, std::vector<uint32_t>> expected = {{"html", {4, 6, 8}}, {"htm", {12}}, {"txt", {16, 20}}};
  EXPECT_EQ(all, expected);

  kr::Ref<KRArrayRef> keys = kr::adopt(VXStringBindingCopyKRStrings(store_, &folded_));
  std::set<std::string> keyTexts;
  for (KRIndex i = 0; i < KRArrayGetCount(keys); ++i)
    keyTexts.insert(KRStringGetCStringPtr(static_cast<KRStringRef>(KRArrayGetValueAtIndex(keys, i)),
                                          kKRStringEncodingUTF8));
  EXPECT_EQ(keyTexts, (std::set<std::string>{"html", "htm", "txt"}));

  VXStringBindingStore other;
  EXPECT_EQ(VXStringBindingStoreInit(store_, "VXString", 0, FALSE, &other), -9499) << "not a binding table";
}

// A block may change the store, even collect it into a new image, while the
// bindings are walked.
TEST_F(VXStringBinding, WalksSurviveCollectionInTheBlock) {
  for (int i = 0; i < 50; ++i) bind("k" + std::to_string(i), {uint32_t(i) << 2});
  int seen = 0;
  _VXStringBindingEnumerateAllBindings(store_, &folded_, [&](VXStringID, VXArrayID, bool*) {
    ++seen;
    // A string made and released at once leaves something to collect in each round, so the
    // collection below has work to do while the walk is under way.
    VXStringID garbage = intern(store_, "garbage" + std::to_string(seen));
    (void)_VXStringRelease(store_, garbage);
    EXPECT_TRUE(_VXStoreGarbageCollect(store_, kVXStoreCollectNow));
  });
  EXPECT_EQ(seen, 50);
  VXStoreTableID table = _VXStoreAddTable(store_, "Bundle", 0, nullptr);
  for (uint32_t i = 0; i < 20; ++i) VXStoreAllocUnitWithData(store_, table, 4, &i);
  seen = 0;
  // The same demand on a plain table, and harder: the block frees the very unit it was called for
  // and then collects, yet all 20 units must still be visited.
  _VXStoreEnumerateUnits(store_, table, [&](VXStoreUnitID unit, const void*, uint32_t, bool*) {
    ++seen;
    (void)VXStoreFreeUnit(store_, table, unit);
    EXPECT_TRUE(_VXStoreGarbageCollect(store_, kVXStoreCollectNow));
  });
  EXPECT_EQ(seen, 20);
  EXPECT_TRUE(_VXStoreValidate(store_, kVXStoreValidateEverything));
}

TEST_F(VXStringBinding, ManyKeysSurviveRemovalInAnyOrder) {
  std::vector<VXStringID> keys;
  for (int i = 0; i < 4000; ++i) keys.push_back(bind("ext" + std::to_string(i), {uint32_t(i) << 2}));
  // Removes 0, 3, 6 and so on up to 3999, 1334 keys in all. The identifiers stay usable because
  // the references from bind() are still held.
  for (int i = 0; i < 4000; i += 3) ASSERT_EQ(VXStringBindingRemoveBindings(store_, &folded_, keys[i]), 0);
  for (int i = 0; i < 4000; ++i) {
    // For example 4 is still bound and gives {16}, while 3 was removed and gives an empty list.
    // The upper-case lookup makes each check pass through folding.
    std::vector<uint32_t> want = i % 3 ? std::vector<uint32_t>{uint32_t(i) << 2} : std::vector<uint32_t>{};
    EXPECT_EQ(lookup(folded_, "EXT" + std::to_string(i)), want) << i;
  }
  EXPECT_TRUE(_VXStoreValidate(store_, kVXStoreValidateEverything));
}

}  // namespace
