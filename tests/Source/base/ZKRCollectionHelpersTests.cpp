// Set and array conversions, intersection, key-set fills, string-only copies,
// appended keys and values, type and creator numbers, null-tolerant callbacks.
#include "base/ZKRCollectionHelpers.h"
#include "base/ZKRTypeOrNullCallBacks.h"

#include "ValueTestSupport.h"

#include <gtest/gtest.h>

using namespace basetest;

namespace {

// Holds the integers from up to, but not including, from + count; numbers(299, 1) is just 299.
kr::Ref<KRSetRef> numbers(int from, int count) {
  kr::Ref<KRMutableSetRef> s = kr::adopt(KRSetCreateMutable(nullptr, 0, &kKRTypeSetCallBacks));
  for (int i = from; i < from + count; ++i) KRSetAddValue(s, integer(i).get());
  return kr::Ref<KRSetRef>(s.get());
}

TEST(ZKRSetAndArray, ConversionsBothWaysAcrossTheStackBuffer) {
  // Covers the empty set, a small one, and sizes of 256 and 300, so that conversions of quite
  // different lengths go through the same checks.
  for (int count : {0, 3, 256, 300}) {
    SCOPED_TRACE(count);
    kr::Ref<KRSetRef> s = numbers(0, count);
    kr::Ref<KRArrayRef> a = kr::adopt(ZKRArrayCreateWithSet(nullptr, s, &kKRTypeArrayCallBacks));
    ASSERT_EQ(KRArrayGetCount(a), count);
    std::vector<const void*> inSetOrder(static_cast<size_t>(count));
    KRSetGetValues(s, inSetOrder.data());
    // Compares pointers: the array must hold the very objects of the set, in the order
    // KRSetGetValues reports them.
    for (int i = 0; i < count; ++i) EXPECT_EQ(KRArrayGetValueAtIndex(a, i), inSetOrder[static_cast<size_t>(i)]);
    kr::Ref<KRSetRef> back = kr::adopt(ZKRSetCreateWithArray(nullptr, a, &kKRTypeSetCallBacks));
    EXPECT_TRUE(KREqual(back.get(), s.get()));
  }
  // The two equal strings collapse into one member, leaving a and b.
  kr::Ref<KRSetRef> fromDuplicates =
      kr::adopt(ZKRSetCreateWithArray(nullptr, array({str("a"), str("a"), str("b")}), &kKRTypeSetCallBacks));
  EXPECT_EQ(KRSetGetCount(fromDuplicates), 2);
  // A null array gives an empty set and not null.
  EXPECT_EQ(KRSetGetCount(kr::adopt(ZKRSetCreateWithArray(nullptr, nullptr, &kKRTypeSetCallBacks)).get()), 0);
}

TEST(ZKRSetIntersects, SharedValues) {
  // Value 299 is the last of the big set and the whole of the small one, so the sets share exactly
  // one member. It has to be found with the arguments in either order.
  kr::Ref<KRSetRef> big = numbers(0, 300), one = numbers(299, 1), none = numbers(1000, 5), empty = numbers(0, 0);
  EXPECT_TRUE(ZKRSetIntersects(big, one));
  EXPECT_TRUE(ZKRSetIntersects(one, big));
  EXPECT_FALSE(ZKRSetIntersects(big, none));
  EXPECT_FALSE(ZKRSetIntersects(empty, big));
  EXPECT_FALSE(ZKRSetIntersects(big, empty));
  EXPECT_FALSE(ZKRSetIntersects(nullptr, big));
  EXPECT_TRUE(ZKRSetIntersects(numbers(0, 300), numbers(150, 300)));  // equal counts: the first is walked
}

TEST(ZKRDictionaryKeySets, AddKeepsSetReplaces) {
  kr::Ref<KRSetRef> keys = set({str("a"), str("b")});
  kr::Ref<KRMutableDictionaryRef> added = dict({{str("a"), str("old")}});
  // Add fills in missing keys only: "a" keeps "old" and "b" gets "new". The Set variant below
  // overwrites "a" as well.
  ZKRDictionaryAddValueForKeySet(added, keys, str("new"));
  EXPECT_EQ(kr::utf8(static_cast<KRStringRef>(KRDictionaryGetValue(added, str("a")))), "old");
  EXPECT_EQ(kr::utf8(static_cast<KRStringRef>(KRDictionaryGetValue(added, str("b")))), "new");

  kr::Ref<KRMutableDictionaryRef> replaced = dict({{str("a"), str("old")}});
  ZKRDictionarySetValueForKeySet(replaced, keys, str("new"));
  EXPECT_EQ(kr::utf8(static_cast<KRStringRef>(KRDictionaryGetValue(replaced, str("a")))), "new");
  EXPECT_EQ(KRDictionaryGetCount(replaced), 2);

  kr::Ref<KRMutableDictionaryRef> merged = dict({{str("a"), str("mine")}});
  // Merging follows the add rule too: "a" stays "mine", and "c" comes in though its value is a
  // number, which makes two entries.
  ZKRDictionaryAddKeysAndValuesFromDictionary(merged, dict({{str("a"), str("theirs")}, {str("c"), integer(3)}}));
  EXPECT_EQ(kr::utf8(static_cast<KRStringRef>(KRDictionaryGetValue(merged, str("a")))), "mine");
  EXPECT_EQ(KRDictionaryGetCount(merged), 2);
}

TEST(ZKRDictionaryCreateCopyOfStringValues, KeepsOnlyStringValues) {
  kr::Ref<KRMutableDictionaryRef> source = dict({{str("a"), str("x")}, {str("b"), str("y")}, {str("c"), integer(1)}});
  kr::Ref<KRDictionaryRef> copy = kr::adopt(ZKRDictionaryCreateCopyOfStringValues(nullptr, source));
  // The entry with the number is left out as a whole, key included, and nothing is converted to
  // text.
  EXPECT_TRUE(KREqual(copy.get(), dict({{str("a"), str("x")}, {str("b"), str("y")}}).get()));
  // A null source yields an empty dictionary that the caller still owns.
  EXPECT_EQ(KRDictionaryGetCount(kr::adopt(ZKRDictionaryCreateCopyOfStringValues(nullptr, nullptr)).get()), 0);
}

TEST(QBAppendKeysAndValues, InTheDictionarysOrder) {
  kr::Ref<KRMutableDictionaryRef> d = dict({{str("k1"), integer(1)}, {str("k2"), integer(2)}});
  kr::Ref<KRMutableArrayRef> keys = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  kr::Ref<KRMutableArrayRef> values = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  // An entry that is there beforehand shows that the function appends and doesn't clear the array.
  KRArrayAppendValue(keys, str("already").get());
  _QBAppendKeysAndValues(d, keys, values);
  EXPECT_TRUE(KREqual(keys.get(), array({str("already"), str("k1"), str("k2")}).get()));
  EXPECT_TRUE(KREqual(values.get(), array({integer(1), integer(2)}).get()));
  // Either array may be null. Here only values grows, from 2 to 4, while keys stays at 3.
  _QBAppendKeysAndValues(d, nullptr, values);
  EXPECT_EQ(KRArrayGetCount(values), 4);
  EXPECT_EQ(KRArrayGetCount(keys), 3);
  _QBAppendKeysAndValues(d, nullptr, nullptr);  // nothing to do
}

TEST(ZKRHFSTypeAndCreator, PackingAndTheUnknownCode) {
  constexpr OSType unknown = 0x3F3F3F3F, text = 0x54455854 /* TEXT */, creator = 0x74747874 /* ttxt */;
  // The type goes in the low 32 bits and the creator in the high 32. The unknown code 0x3F3F3F3F
  // is stored as 0 and a 0 half is read back as unknown, so a code of 0 doesn't survive the round
  // trip: it comes back as unknown.
  struct Case {
    OSType type, creator;
    int64_t packed;
    OSType typeBack, creatorBack;
  } cases[] = {
      {unknown, unknown, 0, unknown, unknown},
      {text, unknown, text, text, unknown},
      {unknown, creator, int64_t{creator} << 32, unknown, creator},
      {text, creator, int64_t{creator} << 32 | text, text, creator},
      {0, 0, 0, unknown, unknown},
      {0xFFFFFFFF, 0xFFFFFFFF, -1, 0xFFFFFFFF, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    kr::Ref<KRNumberRef> n = kr::adopt(ZKRNumberCreateWithHFSTypeAndCreatorCodes(c.type, c.creator));
    // Starts at 1 because 0 is a valid packed result and would hide a read that wrote nothing.
    int64_t packed = 1;
    ASSERT_TRUE(KRNumberGetValue(n, kKRNumberSInt64Type, &packed));
    EXPECT_EQ(packed, c.packed);
    OSType type = 0, creatorOut = 0;
    ZKRNumberGetHFSTypeAndCreatorCodes(n, &type, &creatorOut);
    EXPECT_EQ(type, c.typeBack);
    EXPECT_EQ(creatorOut, c.creatorBack);
  }
  // A null number leaves both outputs as they were, so 7 and 8 must survive.
  OSType type = 7, creatorOut = 8;
  ZKRNumberGetHFSTypeAndCreatorCodes(nullptr, &type, &creatorOut);
  EXPECT_EQ(type, 7u);
  EXPECT_EQ(creatorOut, 8u);
  // A caller interested in one half may pass null for the other.
  ZKRNumberGetHFSTypeAndCreatorCodes(integer(0), nullptr, &creatorOut);
  EXPECT_EQ(creatorOut, unknown);
}

TEST(ZKRTypeOrNullCallBacks, CollectionsHoldNull) {
  kr::Ref<KRMutableArrayRef> a = kr::adopt(KRArrayCreateMutable(nullptr, 0, &_kZKRTypeOrNullArrayCallBacks));
  kr::Ref<KRStringRef> s = str("held");
  const KRIndex before = KRGetRetainCount(s);
  KRArrayAppendValue(a, nullptr);
  KRArrayAppendValue(a, s.get());
  // Two appends raise the count by one only: the array retained the string, and the null entry was
  // stored without a retain.
  EXPECT_EQ(KRGetRetainCount(s), before + 1);
  EXPECT_EQ(KRArrayGetCount(a), 2);
  EXPECT_EQ(KRArrayGetValueAtIndex(a, 0), nullptr);
  EXPECT_TRUE(KRArrayContainsValue(a, KRRangeMake(0, 2), nullptr));
  // The search passes over the null at index 0, so the equality callback has to cope with null on
  // one side. It matches by content, as the probe is a separately made string.
  EXPECT_EQ(KRArrayGetFirstIndexOfValue(a, KRRangeMake(0, 2), str("held").get()), 1);

  kr::Ref<KRMutableDictionaryRef> d = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &_kZKRTypeOrNullDictionaryValueCallBacks));
  KRDictionarySetValue(d, str("none").get(), nullptr);
  // Starts out non-null so that the null below must have come from the dictionary. A plain lookup
  // returns null for a missing key as well, so presence needs this call.
  const void* value = s.get();
  EXPECT_TRUE(KRDictionaryGetValueIfPresent(d, str("none").get(), &value));
  EXPECT_EQ(value, nullptr);
  // Dropping the array must release exactly what it retained, which brings the count back to its
  // start.
  a.reset();
  EXPECT_EQ(KRGetRetainCount(s), before);
}

TEST(ZKRTypeOrNullCallBacks, TheFourFunctions) {
  kr::Ref<KRStringRef> s = str("v");
  EXPECT_EQ(_ZKRRetainIfNotNull(nullptr, nullptr), nullptr);
  EXPECT_EQ(_ZKRRetainIfNotNull(nullptr, s.get()), s.get());
  // Balances the retain made just above; the null calls must do nothing at all.
  _ZKRReleaseIfNotNull(nullptr, s.get());
  _ZKRReleaseIfNotNull(nullptr, nullptr);
  // A null value gets a real string, owned by the caller, in place of a null description.
  EXPECT_EQ(kr::utf8(kr::adopt(_ZKRCopyDescriptionIfNotNull(nullptr)).get()), "(null)");
  EXPECT_EQ(kr::utf8(kr::adopt(_ZKRCopyDescriptionIfNotNull(s.get())).get()), "v");
  EXPECT_TRUE(_ZKREqualEvenIfNull(nullptr, nullptr));
  EXPECT_FALSE(_ZKREqualEvenIfNull(nullptr, s.get()));
  EXPECT_FALSE(_ZKREqualEvenIfNull(s.get(), nullptr));
  // Two non-null values are compared by content, while null equals only null.
  EXPECT_TRUE(_ZKREqualEvenIfNull(s.get(), str("v").get()));
}

}  // namespace
