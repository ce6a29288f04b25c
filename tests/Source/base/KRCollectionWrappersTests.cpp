// The dictionary and array wrappers, and dictionaries made from a few pairs.
#include "base/KRCollectionWrappers.h"

#include "ValueTestSupport.h"
#include "Quaybell/base/KRDictionaryBuilders.h"

#include <gtest/gtest.h>

using namespace basetest;

namespace {

// An unowned wrapper leaves the reference count alone, while an owned one gives back one reference
// when it is destroyed. Both show up as a count equal to the one read at the start.
TEST(KRDictionaryWrapper, KeepsOnlyDictionariesAndReleasesWhenOwned) {
  kr::Ref<KRMutableDictionaryRef> d = dict({{str("k"), str("v")}});
  const KRIndex before = KRGetRetainCount(d);
  {
    KRDictionary borrowed(d.get(), false);
    EXPECT_EQ(borrowed.get(), d.get());
  }
  EXPECT_EQ(KRGetRetainCount(d), before);
  {
    // KRRetain makes the reference that this wrapper releases in its destructor. Without it, the
    // wrapper would release the reference that d still holds.
    KRDictionary owned(KRRetain(d.get()), true);
  }
  EXPECT_EQ(KRGetRetainCount(d), before);

  // A value of another type is dropped at construction, and the owned flag with it. The temporary
  // string ends with this statement, so the wrapper must not look at it later.
  KRDictionary notADictionary(str("text").get(), false);
  EXPECT_EQ(notADictionary.get(), nullptr);
  EXPECT_FALSE(notADictionary.owned());
  // For null the flag stays as passed, so owned() being true does not mean that there is a
  // dictionary.
  KRDictionary none(nullptr, true);
  EXPECT_EQ(none.get(), nullptr);
  EXPECT_TRUE(none.owned());
}

TEST(KRDictionaryWrapper, CopyValueAndEqualValue) {
  kr::Ref<KRStringRef> key = str("key"), value = str("value");
  kr::Ref<KRMutableDictionaryRef> d = dict({{key, value}});
  KRDictionary w(d.get(), false);

  // CopyValue returns a reference that the caller must release, hence the adopt. The object is the
  // stored one and not a duplicate, as the pointer comparison shows.
  kr::Ref<KRTypeRef> copied = kr::adopt(w.CopyValue(key));
  EXPECT_EQ(copied.get(), static_cast<KRTypeRef>(value.get()));
  EXPECT_EQ(w.CopyValue(str("absent")), nullptr);
  EXPECT_EQ(w.CopyValue(nullptr), nullptr);
  EXPECT_EQ(KRDictionary(nullptr, false).CopyValue(key), nullptr);

  // A missing key, a null key and a null value each compare as unequal. The first row passes a
  // separately built string, so that the match rests on content.
  struct Case {
    Value key, value;
    bool equal;
  } cases[] = {
      {key, str("value").get(), true},
      {key, str("other").get(), false},
      {str("absent").get(), value, false},
      {nullptr, value, false},
      {key, nullptr, false},
  };
  for (const Case& c : cases) EXPECT_EQ(w.EqualValue(c.key, c.value), c.equal);
  EXPECT_FALSE(KRDictionary(nullptr, false).EqualValue(key, value));
}

TEST(KRMutableDictionaryWrapper, AdoptsCopiesOrStartsEmpty) {
  kr::Ref<KRMutableDictionaryRef> source = dict({{str("a"), integer(1)}});

  {  // adopt: the very dictionary, whose reference the wrapper releases
    KRMutableDictionaryRef given = static_cast<KRMutableDictionaryRef>(const_cast<void*>(KRRetain(source.get())));
    // Read after the extra retain above: if it is 2 here, it must be 1 once the adopting wrapper
    // is gone.
    const KRIndex count = KRGetRetainCount(source);
    {
      KRMutableDictionary w(given, true);
      EXPECT_EQ(w.get(), source.get());
    }
    EXPECT_EQ(KRGetRetainCount(source), count - 1);
  }
  {  // no adopt: a mutable copy that the source does not see changes of
    KRMutableDictionary w(source.get(), false);
    // This stops the test if both are the same dictionary, since the write below would then change
    // the source.
    ASSERT_NE(w.get(), source.get());
    KRDictionarySetValue(w.get(), str("b").get(), integer(2).get());
    EXPECT_EQ(KRDictionaryGetCount(w.get()), 2);
    EXPECT_EQ(KRDictionaryGetCount(source), 1);
  }
  kr::Ref<KRStringRef> notADictionary = str("not a dictionary");
  // Without adoption, a value of the wrong type and null both lead to a new empty dictionary, so
  // get() is usable in either case.
  for (KRTypeRef given : {static_cast<KRTypeRef>(notADictionary.get()), KRTypeRef{nullptr}}) {
    KRMutableDictionary w(given, false);
    ASSERT_NE(w.get(), nullptr);
    EXPECT_EQ(KRDictionaryGetCount(w.get()), 0);
    KRDictionarySetValue(w.get(), str("k").get(), str("v").get());  // retaining, mutable
    EXPECT_EQ(KRDictionaryGetCount(w.get()), 1);
  }
  KRMutableDictionary adoptedNull(nullptr, true);
  EXPECT_NE(adoptedNull.get(), nullptr);
}

TEST(KRArrayWrapper, ApplyPassesValueArrayAndContext) {
  kr::Ref<KRArrayRef> a = array({str("x"), str("y"), str("z")});
  // The callback is a lambda without captures, as a plain function pointer requires, so what it
  // sees reaches the test through the context pointer.
  struct Seen {
    std::string text;
    KRArrayRef array = nullptr;
  } seen;
  KRArray w(a.get());
  w.Apply(
      [](const void* value, KRArrayRef array, void* context) {
        auto* s = static_cast<Seen*>(context);
        s->text += kr::utf8(static_cast<KRStringRef>(value));
        s->array = array;
      },
      &seen);
  EXPECT_EQ(seen.text, "xyz");
  EXPECT_EQ(seen.array, a.get());
  w.Apply(nullptr, &seen);  // nothing happens
  int calls = 0;
  // With a null array the callback is not called, and the counter keeps its 0.
  KRArray(nullptr).Apply([](const void*, KRArrayRef, void* c) { ++*static_cast<int*>(c); }, &calls);
  EXPECT_EQ(calls, 0);
}

TEST(KRDictionaryCreateWithItems, KeepsCompletePairsInOrder) {
  kr::Ref<KRStringRef> k1 = str("k1"), k2 = str("k2"), k3 = str("k3"), k4 = str("k4");
  kr::Ref<KRStringRef> v1 = str("v1"), v2 = str("v2"), v3 = str("v3"), v4 = str("v4");

  // A pair counts only when key and value are both present. Here each of the four lacks at least
  // one, and the result is null, not an empty dictionary.
  kr::Ref<KRDictionaryRef> none = kr::adopt(
      KRDictionaryCreateWithItems(nullptr, v1, k2, nullptr, nullptr, nullptr, k4, nullptr));
  EXPECT_EQ(none.get(), nullptr);

  // Incomplete pairs are skipped and do not end the list: k3 and v3 are kept although the two
  // pairs before them are incomplete.
  kr::Ref<KRDictionaryRef> third =
      kr::adopt(KRDictionaryCreateWithItems(nullptr, v1, k2, nullptr, k3, v3, nullptr, nullptr));
  ASSERT_NE(third.get(), nullptr);
  EXPECT_EQ(KRDictionaryGetCount(third), 1);
  EXPECT_EQ(KRDictionaryGetValue(third, k3), v3.get());

  kr::Ref<KRDictionaryRef> all = kr::adopt(KRDictionaryCreateWithItems(k1, v1, k2, v2, k3, v3, k4, v4));
  ASSERT_EQ(KRDictionaryGetCount(all), 4);
  // The four slots rely on the count asserted above, because one key pointer is written for each
  // entry. The keys are borrowed and need no release.
  const void* keys[4];
  KRDictionaryGetKeysAndValues(all, keys, nullptr);
  EXPECT_EQ(keys[0], k1.get());
  EXPECT_EQ(keys[3], k4.get());

  // Trailing pairs may be left out of the call. In the next line k2 has no value, so three pairs
  // give two entries.
  EXPECT_EQ(KRDictionaryGetCount(kr::adopt(KRDictionaryCreateWithItems(k1, v1, k2, v2)).get()), 2);
  EXPECT_EQ(KRDictionaryGetCount(kr::adopt(KRDictionaryCreateWithItems(k1, v1, k2, nullptr, k3, v3)).get()), 2);
}

}  // namespace
