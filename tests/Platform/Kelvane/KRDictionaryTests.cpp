/*
 * Tests dictionaries from creation to description, with three kinds of callbacks: the standard
 * ones, which retain and compare objects; those of the Ledger, which count what is held; and null
 * ones, which leave raw pointers alone. Entries keep the order in which their keys were added, and
 * many checks depend on it. The Ledger's counts are shared by the tests that use it, so each of
 * them resets it first and asks for the balance only after an inner scope has destroyed its
 * dictionaries.
 */
#include "ValueTestSupport.h"

#include "Support/GoldenFile.h"

#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using kvtest::describe;
using kvtest::intOf;
using kvtest::Ledger;
using kvtest::num;
using kvtest::raw;
using kvtest::str;

// The capacity 0 is no limit: the tests add thousands of entries to such a dictionary.
kr::Ref<KRMutableDictionaryRef> newDict() {
  return kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
}

// The keys in the dictionary's order, as C strings.
std::vector<std::string> keysOf(KRDictionaryRef d) {
  // Sized from the count first, because the call fills one slot for each entry. The values are not
  // wanted, so null is passed for them. The cast below requires that each key is a string.
  std::vector<const void*> keys(size_t(KRDictionaryGetCount(d)));
  KRDictionaryGetKeysAndValues(d, keys.data(), nullptr);
  std::vector<std::string> out;
  for (const void* k : keys) out.push_back(kvtest::text(static_cast<KRStringRef>(k)));
  return out;
}

TEST(KRDictionary, CreateAndLookUp) {
  auto a = str("a"), b = str("b");
  auto one = num(1), two = num(2), three = num(3);
  // Three pairs with "a" twice, which must give two entries.
  const void* keys[] = {a.get(), b.get(), a.get()};
  const void* values[] = {one.get(), two.get(), three.get()};
  kr::Ref<KRDictionaryRef> d = kr::adopt(
      KRDictionaryCreate(nullptr, keys, values, 3, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  EXPECT_EQ(KRGetTypeID(d), KRDictionaryGetTypeID());
  EXPECT_EQ(KRDictionaryGetCount(d), 2);
  EXPECT_EQ(KRDictionaryGetValue(d, str("a")), three.get()) << "a later duplicate replaces the value";
  // Only the local reference is left.
  EXPECT_EQ(KRGetRetainCount(one), 1) << "the replaced value was released";
  EXPECT_EQ(KRDictionaryGetValue(d, str("b")), two.get()) << "an equal key, not the same object";
  EXPECT_EQ(KRDictionaryGetValue(d, str("c")), nullptr);
  EXPECT_TRUE(KRDictionaryContainsKey(d, str("b")));
  EXPECT_FALSE(KRDictionaryContainsKey(d, str("c")));
  // Values are compared with the callbacks' equality, so the double 2.0 finds the integer 2. The
  // number 1 is no longer found, as 3 took its place.
  EXPECT_TRUE(KRDictionaryContainsValue(d, kvtest::dbl(2.0)));
  EXPECT_FALSE(KRDictionaryContainsValue(d, one));
  const void* got = nullptr;
  EXPECT_TRUE(KRDictionaryGetValueIfPresent(d, b, &got));
  EXPECT_EQ(got, two.get());
  EXPECT_FALSE(KRDictionaryGetValueIfPresent(d, str("zz"), &got));
  // The duplicate changed the value of "a" but not its position.
  EXPECT_EQ(keysOf(d), (std::vector<std::string>{"a", "b"}));

  kr::Ref<KRDictionaryRef> copy = kr::adopt(KRDictionaryCreateCopy(nullptr, d));
  EXPECT_EQ(copy.get(), d.get()) << "an immutable copy of an immutable dictionary is the same object";
  // A count of 1 with no key or value arrays gives null.
  EXPECT_EQ(KRDictionaryCreate(nullptr, nullptr, nullptr, 1, nullptr, nullptr), nullptr);
}

TEST(KRDictionary, NumberKeysMatchAcrossKinds) {
  kr::Ref<KRMutableDictionaryRef> d = newDict();
  KRDictionarySetValue(d, num(1), str("one"));
  // Equality alone is not enough here: 1 and 1.0 must also have the same hash, or the lookup could
  // search in the wrong place.
  EXPECT_EQ(kvtest::text(static_cast<KRStringRef>(KRDictionaryGetValue(d, kvtest::dbl(1.0)))), "one");
  EXPECT_EQ(KRDictionaryGetValue(d, kvtest::dbl(1.5)), nullptr);
}

TEST(KRDictionary, AddSetReplaceRemove) {
  kr::Ref<KRMutableDictionaryRef> d = newDict();
  // Kept in a variable so that the test can later tell this object from other strings equal to it.
  auto k = str("k");
  KRDictionaryAddValue(d, k, num(1));
  KRDictionaryAddValue(d, str("k"), num(2));
  EXPECT_EQ(intOf(KRDictionaryGetValue(d, k)), 1) << "add keeps a present value";
  KRDictionaryReplaceValue(d, str("absent"), num(3));
  EXPECT_EQ(KRDictionaryGetCount(d), 1) << "replace adds nothing";
  KRDictionaryReplaceValue(d, k, num(4));
  EXPECT_EQ(intOf(KRDictionaryGetValue(d, k)), 4);
  // Equal to k but a separate object, to show which of the two the dictionary keeps.
  auto otherK = str("k");
  KRDictionarySetValue(d, otherK, num(5));
  EXPECT_EQ(intOf(KRDictionaryGetValue(d, k)), 5);
  const void* storedKey = nullptr;
  // The address of a single pointer will do, since the dictionary holds exactly one entry at this
  // point.
  KRDictionaryGetKeysAndValues(d, &storedKey, nullptr);
  EXPECT_EQ(storedKey, k.get()) << "setting a present key keeps the stored key";
  KRDictionarySetValue(d, str("j"), num(6));
  KRDictionaryRemoveValue(d, str("k"));
  KRDictionaryRemoveValue(d, str("absent"));
  EXPECT_EQ(keysOf(d), (std::vector<std::string>{"j"}));
  EXPECT_EQ(KRGetRetainCount(k), 1) << "the removed key was released";
  // The key was removed above, so adding it again puts it behind "j" and not back in its old first
  // place.
  KRDictionarySetValue(d, k, num(7));
  KRDictionarySetValue(d, str("i"), num(8));
  EXPECT_EQ(keysOf(d), (std::vector<std::string>{"j", "k", "i"})) << "in the order keys were added";
  KRDictionaryRemoveAllValues(d);
  EXPECT_EQ(KRDictionaryGetCount(d), 0);
  EXPECT_EQ(KRDictionaryGetValue(d, k), nullptr);
  // A dictionary that has been emptied can be filled again.
  KRDictionarySetValue(d, k, num(9));
  EXPECT_EQ(intOf(KRDictionaryGetValue(d, k)), 9);
}

// Random edits against a model, with keys whose hashes collide a lot, so that
// probe runs are long and removals must move later entries up.
TEST(KRDictionary, RandomEditsMatchAModel) {
  // Clears the counts that an earlier test may have left.
  Ledger::reset();
  {
    kr::Ref<KRMutableDictionaryRef> d =
        kr::adopt(KRDictionaryCreateMutable(nullptr, 0, &kvtest::kLedgerKeyCallBacks, &kvtest::kLedgerValueCallBacks));
    std::map<uintptr_t, uintptr_t> model;
    std::vector<uintptr_t> order;  // keys in the order first added (since their last removal)
    // The fixed seed repeats the same edits on each run, so a reported step can be reached again.
    std::mt19937 rng(1234);
    for (int step = 0; step < 20000; ++step) {
      // Keys run from 1 to 300 and values from 1000 to 1049. The ranges do not overlap, so the
      // Ledger's count for a number belongs either to a key or to a value.
      uintptr_t key = 1 + rng() % 300, value = 1000 + rng() % 50;
      // Sets are twice as likely as removals, which keeps about two thirds of the 300 keys
      // present. Sets thus often hit a present key, and removals and lookups often an absent one.
      switch (rng() % 4) {
        case 0:
        case 1:
          KRDictionarySetValue(d, raw(key), raw(value));
          // Must come before the assignment below, which inserts the key into the model; after it
          // the key would always seem present and never reach the order list.
          if (!model.count(key)) order.push_back(key);
          model[key] = value;
          break;
        case 2:
          KRDictionaryRemoveValue(d, raw(key));
          // erase returns 0 for an absent key, and then the order list has nothing to drop either.
          if (model.erase(key)) order.erase(std::find(order.begin(), order.end(), key));
          break;
        case 3: {
          const void* got = nullptr;
          bool present = KRDictionaryGetValueIfPresent(d, raw(key), &got);
          ASSERT_EQ(present, model.count(key) == 1) << "step " << step;
          // Guards the model as well: model[key] would insert an absent key.
          if (present) {
            ASSERT_EQ(got, raw(model[key]));
          }
        }
      }
      ASSERT_EQ(KRDictionaryGetCount(d), KRIndex(model.size()));
      // The full comparison visits each entry, so it runs on every thousandth step and on the last
      // one. The count is checked on each step.
      if (step % 1000 == 0 || step == 19999) {
        std::vector<const void*> keys(model.size()), values(model.size());
        KRDictionaryGetKeysAndValues(d, keys.data(), values.data());
        // Walks the order list and not the map, which is sorted by key and knows nothing of
        // insertion order.
        for (size_t i = 0; i < order.size(); ++i) {
          ASSERT_EQ(keys[i], raw(order[i])) << "order at step " << step;
          ASSERT_EQ(values[i], raw(model[order[i]]));
        }
      }
    }
    // Asks for each possible key, so an entry that should be gone is found as well as one that is
    // missing.
    for (uintptr_t key = 1; key <= 300; ++key)
      EXPECT_EQ(KRDictionaryContainsKey(d, raw(key)) != 0, model.count(key) == 1);
  }
  // The dictionary is gone by now, so each retain must have been matched by a release.
  EXPECT_TRUE(Ledger::balanced());
}

TEST(KRDictionary, ManyStringKeys) {
  kr::Ref<KRMutableDictionaryRef> d = newDict();
  // Each key is a new string object here and in the later loops, so removal and lookup succeed by
  // content and not by address.
  for (int i = 0; i < 5000; ++i) KRDictionarySetValue(d, str(("key" + std::to_string(i)).c_str()), num(i));
  for (int i = 0; i < 5000; i += 2) KRDictionaryRemoveValue(d, str(("key" + std::to_string(i)).c_str()));
  EXPECT_EQ(KRDictionaryGetCount(d), 2500);
  for (int i = 0; i < 5000; ++i) {
    const void* v = KRDictionaryGetValue(d, str(("key" + std::to_string(i)).c_str()));
    // The even keys were removed: "key1" must still give 1, and "key0" nothing.
    if (i % 2) {
      ASSERT_TRUE(v);
      EXPECT_EQ(intOf(v), i);
    } else {
      EXPECT_FALSE(v);
    }
  }
}

TEST(KRDictionary, CustomCallbacksArePaired) {
  Ledger::reset();
  {
    kr::Ref<KRMutableDictionaryRef> d =
        kr::adopt(KRDictionaryCreateMutable(nullptr, 0, &kvtest::kLedgerKeyCallBacks, &kvtest::kLedgerValueCallBacks));
    KRDictionarySetValue(d, raw(1), raw(100));
    // Same key, new value: 101 replaces 100 and the key is not retained a second time.
    KRDictionarySetValue(d, raw(1), raw(101));
    EXPECT_EQ(Ledger::heldCount(100), 0) << "the old value is released";
    EXPECT_EQ(Ledger::heldCount(1), 1) << "the key is held once";
    KRDictionaryAddValue(d, raw(2), raw(102));
    KRDictionaryAddValue(d, raw(2), raw(103));
    EXPECT_EQ(Ledger::heldCount(103), 0) << "add of a present key retains nothing";
    kr::Ref<KRDictionaryRef> copy = kr::adopt(KRDictionaryCreateCopy(nullptr, d));
    kr::Ref<KRMutableDictionaryRef> mcopy = kr::adopt(KRDictionaryCreateMutableCopy(nullptr, 0, copy));
    // One hold each for d, copy and mcopy. The source was mutable, so the immutable copy is an
    // object of its own with its own holds.
    EXPECT_EQ(Ledger::heldCount(1), 3);
    KRDictionaryRemoveValue(mcopy, raw(1));
    KRDictionaryRemoveAllValues(d);
    // mcopy dropped key 1 and d dropped everything, which takes the count from 3 to 1. The
    // remaining hold is that of copy, whose entries must be untouched.
    EXPECT_EQ(Ledger::heldCount(1), 1);
    EXPECT_EQ(describe(copy), "{\n    #1 = #101;\n    #2 = #102;\n}");
  }
  EXPECT_TRUE(Ledger::balanced());
}

// Without callbacks, keys are compared as pointers and nothing is retained, so small numbers that
// point to no object can serve as keys and values.
TEST(KRDictionary, NullCallbacksHoldRawPointers) {
  kr::Ref<KRMutableDictionaryRef> d = kr::adopt(KRDictionaryCreateMutable(nullptr, 0, nullptr, nullptr));
  KRDictionarySetValue(d, raw(0), nullptr);
  KRDictionarySetValue(d, raw(8), raw(9));
  // Starts as something other than null, so the check below shows that the call really stored the
  // null value.
  const void* got = raw(1);
  // KRDictionaryGetValue could not tell this case apart, since it also returns null for an absent
  // key.
  EXPECT_TRUE(KRDictionaryGetValueIfPresent(d, nullptr, &got)) << "a NULL key and a NULL value";
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(KRDictionaryGetValue(d, raw(8)), raw(9));
  // 9 is present as a value only.
  EXPECT_FALSE(KRDictionaryContainsKey(d, raw(9)));
}

TEST(KRDictionary, CopyStringKeysAreCopies) {
  kr::Ref<KRMutableDictionaryRef> d = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRCopyStringDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  auto k = str("name");
  KRDictionarySetValue(d, k, num(1));
  const void* stored = nullptr;
  KRDictionaryGetKeysAndValues(d, &stored, nullptr);
  // The stored key is equal in content; the retain count below shows that it is not k itself.
  EXPECT_TRUE(KREqual(stored, k));
  EXPECT_EQ(KRGetRetainCount(k), 1) << "the dictionary holds its own copy";
  EXPECT_EQ(intOf(KRDictionaryGetValue(d, k)), 1);
  const char withNul[] = "a\0b";
  // Passes the length 3 because a C string would end at the zero after "a".
  kr::Ref<KRStringRef> nulKey = kr::adopt(
      KRStringCreateWithBytes(nullptr, reinterpret_cast<const uint8_t*>(withNul), 3, kKRStringEncodingUTF8, FALSE));
  KRDictionarySetValue(d, nulKey, num(3));
  EXPECT_EQ(intOf(KRDictionaryGetValue(d, nulKey)), 3) << "a key with a NUL inside is found again";
  // If the copy were cut at the zero, the key would have become "a" and be found here.
  EXPECT_EQ(KRDictionaryGetValue(d, str("a")), nullptr);
  // The callbacks copy strings, but a key of another type must work too.
  KRDictionarySetValue(d, num(5), num(2));
  EXPECT_EQ(intOf(KRDictionaryGetValue(d, num(5))), 2) << "other keys are retained";
}

TEST(KRDictionary, EqualityByKeysAndValues) {
  kr::Ref<KRMutableDictionaryRef> a = newDict(), b = newDict();
  KRDictionarySetValue(a, str("x"), num(1));
  KRDictionarySetValue(a, str("y"), num(2));
  // Added in the other order and as a double, so equality must ignore the order and compare values
  // by their own equality.
  KRDictionarySetValue(b, str("y"), kvtest::dbl(2.0));
  KRDictionarySetValue(b, str("x"), num(1));
  EXPECT_TRUE(KREqual(a, b)) << "insertion order does not matter";
  EXPECT_EQ(KRHash(a), KRHash(b));
  KRDictionarySetValue(b, str("x"), num(3));
  EXPECT_FALSE(KREqual(a, b));
  // Swaps key "x" for "z" with the value 1 that a has under "x": both dictionaries have two
  // entries and the same values, and only a key differs.
  KRDictionaryRemoveValue(b, str("x"));
  KRDictionarySetValue(b, str("z"), num(1));
  EXPECT_FALSE(KREqual(a, b)) << "same count, another key";
}

// The walks of the base utilities.
TEST(KRDictionary, ApplyBlock) {
  kr::Ref<KRMutableDictionaryRef> d = newDict();
  KRDictionarySetValue(d, str("n"), num(1));
  KRDictionarySetValue(d, str("s"), str("text"));
  KRDictionarySetValue(d, str("m"), num(2));
  std::vector<std::string> seen;
  // The walk returns true only if the block was called at least once and never returned false; the
  // cases below show each way to get false.
  EXPECT_TRUE(KRDictionaryApplyBlock(d, [&](const void* k, const void*) {
    seen.push_back(kvtest::text(static_cast<KRStringRef>(k)));
    KRDictionaryRemoveAllValues(d);  // the walk is over a copy
    return true;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"n", "s", "m"}));

  // The first walk emptied the dictionary, so it is filled again.
  KRDictionarySetValue(d, str("n"), num(1));
  KRDictionarySetValue(d, str("s"), str("text"));
  KRDictionarySetValue(d, str("m"), num(2));
  int calls = 0;
  // The type filters by value: "n" and "m" hold numbers and are visited, "s" holds a string and is
  // skipped.
  EXPECT_TRUE(KRDictionaryApplyBlock(d, KRNumberGetTypeID(), [&](const void*, const void* v) {
    EXPECT_EQ(KRGetTypeID(v), KRNumberGetTypeID());
    // Counts the call, then returns true to go on.
    return ++calls, true;
  }));
  EXPECT_EQ(calls, 2);
  calls = 0;
  // No value is a date, so the block never runs and the result is false.
  EXPECT_FALSE(KRDictionaryApplyBlock(d, KRDateGetTypeID(), [&](const void*, const void*) { return ++calls, true; }));
  EXPECT_EQ(calls, 0);
  // The counter is still 0 from the walk before.
  EXPECT_FALSE(KRDictionaryApplyBlock(d, [&](const void*, const void*) { return ++calls, false; }));
  EXPECT_EQ(calls, 1) << "stops at the first false";
  // An empty dictionary, a null one and an empty std::function all give false; the last must not
  // be called, as that would throw.
  EXPECT_FALSE(KRDictionaryApplyBlock(newDict(), [](const void*, const void*) { return true; }));
  EXPECT_FALSE(KRDictionaryApplyBlock(nullptr, [](const void*, const void*) { return true; }));
  EXPECT_FALSE(KRDictionaryApplyBlock(d, std::function<bool(const void*, const void*)>()));

  std::vector<std::string> applied;
  // This form takes a plain function pointer, so the lambda cannot capture and the vector travels
  // through the context argument.
  KRDictionaryApplyFunction(
      d,
      [](const void* k, const void*, void* ctx) {
        static_cast<std::vector<std::string>*>(ctx)->push_back(kvtest::text(static_cast<KRStringRef>(k)));
      },
      &applied);
  EXPECT_EQ(applied, (std::vector<std::string>{"n", "s", "m"}));
}

TEST(KRDictionary, GoldenDescription) {
  kr::Ref<KRMutableDictionaryRef> d = newDict();
  kr::Ref<KRMutableDictionaryRef> inner = newDict();
  kr::Ref<KRMutableArrayRef> list = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  KRArrayAppendValue(list, num(1));
  // The inner dictionary goes into the list before it has its entry. The list holds the object and
  // not a copy, so "deep" still shows up in the description.
  KRArrayAppendValue(list, inner);
  KRDictionarySetValue(inner, str("deep"), kKRBooleanFalse);
  KRDictionarySetValue(d, str("name"), str("Quay Bell"));
  KRDictionarySetValue(d, str("list"), list);
  // A number as key and a double as value, among string keys, to fix how they print.
  KRDictionarySetValue(d, num(7), kvtest::dbl(2.5));
  KRDictionarySetValue(d, str("empty"), newDict());
  qbtest::expectMatchesGolden(describe(d), "KRDictionary-description.txt");
}

TEST(KRDictionaryDeathTest, MisuseIsAProgrammingError) {
  auto k = str("k");
  // One array serves as both the keys and the values of the call below.
  const void* keys[] = {k.get()};
  kr::Ref<KRDictionaryRef> d = kr::adopt(
      KRDictionaryCreate(nullptr, keys, keys, 1, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  auto* asMutable = const_cast<KRMutableDictionaryRef>(d.get());
  EXPECT_DEATH(KRDictionarySetValue(asMutable, k, k), "KRDictionarySetValue: the dictionary is immutable");
  EXPECT_DEATH(KRDictionaryRemoveValue(asMutable, k), "the dictionary is immutable");
  // A string passed as a dictionary: the type is checked when the call runs, as the cast silences
  // the compiler.
  EXPECT_DEATH(KRDictionaryGetCount(reinterpret_cast<KRDictionaryRef>(k.get())), "not a dictionary");
}

}  // namespace
