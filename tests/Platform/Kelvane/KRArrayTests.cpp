/*
 * Checks the array type of the Kelvane C interface: creation, edits, searches, sorting, copies,
 * equality, walks, descriptions and misuse. Small builders make arrays of numbers, and a reader
 * turns an array back into a plain vector, so that most checks compare whole contents after an
 * edit. Ownership is watched in two ways, through the retain counts of real objects and through a
 * ledger fed by custom callbacks, which needs a reset before use and is read after the arrays are
 * gone. References from Create and Copy calls are adopted into kr::Ref, which releases them at
 * scope end.
 */
#include "ValueTestSupport.h"

#include "Support/GoldenFile.h"

#include <string>
#include <vector>

namespace {

using kvtest::describe;
using kvtest::intOf;
using kvtest::Ledger;
using kvtest::num;
using kvtest::raw;
using kvtest::str;

// The temporaries from num() die at the end of each append; the values survive because the
// core-object callbacks make the array retain them.
kr::Ref<KRMutableArrayRef> mutableOf(std::initializer_list<int64_t> values) {
  kr::Ref<KRMutableArrayRef> a = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  for (int64_t v : values) KRArrayAppendValue(a, num(v));
  return a;
}

std::vector<int64_t> ints(KRArrayRef a) {
  std::vector<int64_t> out;
  for (KRIndex i = 0; i < KRArrayGetCount(a); ++i) out.push_back(intOf(KRArrayGetValueAtIndex(a, i)));
  return out;
}

// Adapts the number comparison to the signature that sorting and binary search expect; the context
// argument is unused.
KRComparisonResult compareNumbers(const void* a, const void* b, void*) {
  return KRNumberCompare(static_cast<KRNumberRef>(a), static_cast<KRNumberRef>(b), nullptr);
}

TEST(KRArray, CreateAndRead) {
  auto one = num(1), two = num(2);
  const void* values[] = {one.get(), two.get()};
  kr::Ref<KRArrayRef> a = kr::adopt(KRArrayCreate(nullptr, values, 2, &kKRTypeArrayCallBacks));
  EXPECT_EQ(KRGetTypeID(a), KRArrayGetTypeID());
  EXPECT_EQ(KRArrayGetCount(a), 2);
  EXPECT_EQ(KRArrayGetValueAtIndex(a, 1), two.get());
  // One reference belongs to the local variable, the other to the array.
  EXPECT_EQ(KRGetRetainCount(one), 2) << "the array holds a reference";
  const void* out[2] = {};
  KRArrayGetValues(a, KRRangeMake(0, 2), out);
  EXPECT_EQ(out[0], one.get());

  kr::Ref<KRArrayRef> copy = kr::adopt(KRArrayCreateCopy(nullptr, a));
  EXPECT_EQ(copy.get(), a.get()) << "an immutable copy of an immutable array is the same object";
  a.reset();
  // The copy is a second reference to the same array, so both must be dropped before the array
  // dies and lets go of its values.
  copy.reset();
  EXPECT_EQ(KRGetRetainCount(one), 1) << "released with the array";
  // A count of 1 without a values pointer is refused with a null result rather than read.
  EXPECT_EQ(KRArrayCreate(nullptr, nullptr, 1, nullptr), nullptr);
}

// Each edit is followed by the expected contents.
TEST(KRArray, MutableEdits) {
  kr::Ref<KRMutableArrayRef> a = mutableOf({1, 2, 3});
  KRArrayInsertValueAtIndex(a, 0, num(0));
  EXPECT_EQ(ints(a), (std::vector<int64_t>{0, 1, 2, 3}));
  // Index 4 equals the count, which is allowed for an insertion and puts the value at the end.
  KRArrayInsertValueAtIndex(a, 4, num(4));
  EXPECT_EQ(ints(a), (std::vector<int64_t>{0, 1, 2, 3, 4}));
  KRArraySetValueAtIndex(a, 2, num(20));
  KRArraySetValueAtIndex(a, 5, num(5));  // at the count: appends
  EXPECT_EQ(ints(a), (std::vector<int64_t>{0, 1, 20, 3, 4, 5}));
  KRArrayRemoveValueAtIndex(a, 0);
  EXPECT_EQ(ints(a), (std::vector<int64_t>{1, 20, 3, 4, 5}));
  KRArrayExchangeValuesAtIndices(a, 0, 4);
  EXPECT_EQ(ints(a), (std::vector<int64_t>{5, 20, 3, 4, 1}));
  auto x = num(7), y = num(8), z = num(9);
  const void* repl[] = {x.get(), y.get(), z.get()};
  // The range is a location and a length: 20 and 3 at indices 1 and 2 give way to three values, so
  // the count grows from 5 to 6 and the tail shifts by one.
  KRArrayReplaceValues(a, KRRangeMake(1, 2), repl, 3);
  EXPECT_EQ(ints(a), (std::vector<int64_t>{5, 7, 8, 9, 4, 1}));
  // Replacing with zero values is a deletion, and the values pointer may then be null.
  KRArrayReplaceValues(a, KRRangeMake(0, 5), nullptr, 0);
  EXPECT_EQ(ints(a), (std::vector<int64_t>{1}));
  // A value replaced by itself survives (retained before released).
  const void* self[] = {KRArrayGetValueAtIndex(a, 0)};
  KRArrayReplaceValues(a, KRRangeMake(0, 1), self, 1);
  EXPECT_EQ(ints(a), (std::vector<int64_t>{1}));

  // Source and destination are the same array, so the values must be read correctly even as the
  // storage grows: 1 element becomes 2, then 4.
  KRArrayAppendArray(a, a, KRRangeMake(0, 1));
  KRArrayAppendArray(a, a, KRRangeMake(0, 2));
  EXPECT_EQ(ints(a), (std::vector<int64_t>{1, 1, 1, 1})) << "appending itself";
  KRArrayRemoveAllValues(a);
  EXPECT_EQ(KRArrayGetCount(a), 0);
}

TEST(KRArray, SearchesCompareByValue) {
  kr::Ref<KRMutableArrayRef> a = mutableOf({3, 1, 3, 2});
  auto three = kvtest::dbl(3.0);  // another kind, equal value
  KRRange all = KRRangeMake(0, 4);
  EXPECT_TRUE(KRArrayContainsValue(a, all, three));
  EXPECT_EQ(KRArrayGetFirstIndexOfValue(a, all, three), 0);
  EXPECT_EQ(KRArrayGetLastIndexOfValue(a, all, three), 2);
  EXPECT_EQ(KRArrayGetCountOfValue(a, all, three), 2);
  // The range covers index 1 alone, which holds 1, so the matches on either side must not be
  // found.
  EXPECT_EQ(KRArrayGetFirstIndexOfValue(a, KRRangeMake(1, 1), three), kKRNotFound);
  // Within indices 0 and 1 the last match is at 0; the one at index 2 lies outside.
  EXPECT_EQ(KRArrayGetLastIndexOfValue(a, KRRangeMake(0, 2), three), 0);
  EXPECT_FALSE(KRArrayContainsValue(a, all, num(9)));

  int64_t sum = 0;
  // Visits indices 1 to 3, so the sum is 1 + 3 + 2 = 6, gathered through the context pointer.
  KRArrayApplyFunction(
      a, KRRangeMake(1, 3), [](const void* v, void* ctx) { *static_cast<int64_t*>(ctx) += intOf(v); }, &sum);
  EXPECT_EQ(sum, 6);
}

TEST(KRArray, SortIsStableAndBinarySearchFindsTheInsertionPoint) {
  // Sort pairs by their first half only: equal keys keep their order.
  kr::Ref<KRMutableArrayRef> a = mutableOf({31, 10, 32, 20, 11, 33});
  KRArraySortValues(
      a, KRRangeMake(0, 6),
      [](const void* x, const void* y, void*) {
        // The tens digit is the sort key and the units digit records the original order: 31, 32
        // and 33 all have key 3 and must come out in that sequence.
        int64_t kx = intOf(x) / 10, ky = intOf(y) / 10;
        return kx < ky ? kKRCompareLessThan : kx > ky ? kKRCompareGreaterThan : kKRCompareEqualTo;
      },
      nullptr);
  EXPECT_EQ(ints(a), (std::vector<int64_t>{10, 11, 20, 31, 32, 33}));

  kr::Ref<KRMutableArrayRef> sorted = mutableOf({1, 3, 3, 5});
  // The expected result is the index of the first element not less than the value, counted from
  // the start of the array and not of the range. In {1, 3, 3, 5}, 3 gives 1, the first of its
  // equals, and 4 gives 3. A value above everything gives the end of the range, so 6 in the range
  // at 1 of length 2 gives 3. An empty range gives its own start.
  struct Row {
    int64_t value;
    KRRange range;
    KRIndex expect;
  } rows[] = {
      {0, KRRangeMake(0, 4), 0}, {1, KRRangeMake(0, 4), 0}, {3, KRRangeMake(0, 4), 1}, {4, KRRangeMake(0, 4), 3},
      {6, KRRangeMake(0, 4), 4}, {6, KRRangeMake(1, 2), 3}, {0, KRRangeMake(2, 2), 2}, {2, KRRangeMake(0, 0), 0},
  };
  for (const Row& r : rows)
    EXPECT_EQ(KRArrayBSearchValues(sorted, r.range, num(r.value), compareNumbers, nullptr), r.expect) << r.value;

  kr::Ref<KRMutableArrayRef> part = mutableOf({9, 3, 2, 1, 0});
  KRArraySortValues(part, KRRangeMake(1, 3), compareNumbers, nullptr);
  EXPECT_EQ(ints(part), (std::vector<int64_t>{9, 1, 2, 3, 0})) << "only the range is sorted";
}

TEST(KRArray, CopiesAreIndependent) {
  kr::Ref<KRMutableArrayRef> m = mutableOf({1, 2});
  kr::Ref<KRArrayRef> snap = kr::adopt(KRArrayCreateCopy(nullptr, m));
  kr::Ref<KRMutableArrayRef> m2 = kr::adopt(KRArrayCreateMutableCopy(nullptr, 0, m));
  // Each of the two mutable arrays is changed after copying, so storage still shared between any
  // of the three would show up in another's contents.
  KRArrayAppendValue(m, num(3));
  KRArrayRemoveValueAtIndex(m2, 0);
  EXPECT_EQ(ints(m), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(ints(snap), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(ints(m2), (std::vector<int64_t>{2}));
  EXPECT_NE(snap.get(), static_cast<KRArrayRef>(m.get()));
}

// Every value the array retains is released exactly once, whatever the edit.
TEST(KRArray, CustomCallbacksArePaired) {
  Ledger::reset();
  {
    // These are small integers dressed as pointers, not objects, so they work only with callbacks
    // that never dereference them.
    const void* values[] = {raw(1), raw(2), raw(3)};
    kr::Ref<KRArrayRef> a = kr::adopt(KRArrayCreate(nullptr, values, 3, &kvtest::kLedgerArrayCallBacks));
    EXPECT_EQ(Ledger::retains, 3);
    kr::Ref<KRMutableArrayRef> m = kr::adopt(KRArrayCreateMutableCopy(nullptr, 0, a));
    // One hold by the original and one by the mutable copy, which retains its values itself.
    EXPECT_EQ(Ledger::heldCount(1), 2);
    KRArrayAppendValue(m, raw(4));
    KRArraySetValueAtIndex(m, 0, raw(5));
    EXPECT_EQ(Ledger::heldCount(1), 1) << "the replaced value is released";
    // Takes out 2, leaving 5, 3, 4.
    KRArrayRemoveValueAtIndex(m, 1);
    const void* repl[] = {raw(6), raw(6)};
    // Swaps the 5 for two holds on the same value, giving 6, 6, 3, 4; duplicates must be retained
    // and released once per slot.
    KRArrayReplaceValues(m, KRRangeMake(0, 1), repl, 2);
    // Adds 1, 2, 3 from the original, so the array now holds seven values.
    KRArrayAppendArray(m, a, KRRangeMake(0, 3));
    EXPECT_TRUE(KRArrayContainsValue(m, KRRangeMake(0, KRArrayGetCount(m)), raw(6)));
    EXPECT_EQ(describe(a), "(\n    #1,\n    #2,\n    #3\n)");
    kr::Ref<KRArrayRef> copy = kr::adopt(KRArrayCreateCopy(nullptr, m));
    KRArrayRemoveAllValues(m);
    EXPECT_GT(Ledger::heldCount(6), 0) << "the copy still holds its values";
  }
  // Checked outside the block because the references still held inside it are released only at its
  // end.
  EXPECT_TRUE(Ledger::balanced());
}

TEST(KRArray, NullCallbacksHoldRawPointers) {
  const void* values[] = {raw(10), nullptr, raw(10)};
  // Without callbacks nothing is retained, null is an ordinary element and equality is pointer
  // equality.
  kr::Ref<KRArrayRef> a = kr::adopt(KRArrayCreate(nullptr, values, 3, nullptr));
  EXPECT_EQ(KRArrayGetValueAtIndex(a, 1), nullptr);
  EXPECT_EQ(KRArrayGetCountOfValue(a, KRRangeMake(0, 3), raw(10)), 2);
  kr::Ref<KRArrayRef> b = kr::adopt(KRArrayCreate(nullptr, values, 3, nullptr));
  EXPECT_TRUE(KREqual(a, b));
  EXPECT_EQ(describe(a), "(\n    <0xa>,\n    <(nil)>,\n    <0xa>\n)");
}

TEST(KRArray, EqualityByElement) {
  kr::Ref<KRMutableArrayRef> a = mutableOf({1, 2});
  kr::Ref<KRMutableArrayRef> b = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  KRArrayAppendValue(b, kvtest::dbl(1.0));
  KRArrayAppendValue(b, num(2));
  EXPECT_TRUE(KREqual(a, b));
  // Equal arrays must hash alike even where one holds the integer 1 and the other the double 1.0,
  // or lookups keyed by arrays would miss.
  EXPECT_EQ(KRHash(a), KRHash(b));
  EXPECT_FALSE(KREqual(a, mutableOf({2, 1})));
  EXPECT_FALSE(KREqual(a, mutableOf({1, 2, 3})));
  EXPECT_TRUE(KREqual(mutableOf({}), mutableOf({})));
}

// The walks of the base utilities: the block answers whether to go on.
TEST(KRArray, ApplyBlock) {
  kr::Ref<KRMutableArrayRef> a = mutableOf({1, 2, 3});
  int calls = 0;
  EXPECT_TRUE(KRArrayApplyBlock(a, [&](const void*) { return ++calls, true; }));
  EXPECT_EQ(calls, 3);
  calls = 0;
  // The block accepts 1 and rejects 2, so 3 is never visited.
  EXPECT_FALSE(KRArrayApplyBlock(a, [&](const void* v) { return ++calls, intOf(v) < 2; }));
  EXPECT_EQ(calls, 2) << "stops at the first false";
  // The result is true only if the block ran at least once and never answered false, so an empty
  // or null array gives false.
  EXPECT_FALSE(KRArrayApplyBlock(mutableOf({}), [](const void*) { return true; }));
  EXPECT_FALSE(KRArrayApplyBlock(nullptr, [](const void*) { return true; }));

  // The walk is over a copy: the block may change the array.
  calls = 0;
  EXPECT_TRUE(KRArrayApplyBlock(a, [&](const void*) {
    KRArrayAppendValue(a, num(0));
    return ++calls, true;
  }));
  EXPECT_EQ(calls, 3);
  // Three original values plus one appended in each of the three calls.
  EXPECT_EQ(KRArrayGetCount(a), 6);

  // The typed walk: only the values of the type, NULL skipped.
  static const KRArrayCallBacks nullTolerant = {0, nullptr, nullptr, nullptr, nullptr};
  auto s = str("s");
  // With these callbacks the array accepts null and retains nothing, so the locals s and one must
  // keep their objects alive while the array is in use.
  kr::Ref<KRMutableArrayRef> m = kr::adopt(KRArrayCreateMutable(nullptr, 0, &nullTolerant));
  auto one = num(1);
  KRArrayAppendValue(m, one);
  KRArrayAppendValue(m, nullptr);
  KRArrayAppendValue(m, s);
  calls = 0;
  EXPECT_TRUE(KRArrayApplyBlock(m, KRStringGetTypeID(), [&](const void* v) {
    EXPECT_EQ(v, s.get());
    return ++calls, true;
  }));
  EXPECT_EQ(calls, 1);
  calls = 0;
  EXPECT_FALSE(KRArrayApplyBlock(m, KRDateGetTypeID(), [&](const void*) { return ++calls, true; }));
  EXPECT_EQ(calls, 0) << "no value of the type: the block is never called";
  calls = 0;
  EXPECT_TRUE(KRArrayApplyBlock(m, 0, [&](const void*) { return ++calls, true; }));
  EXPECT_EQ(calls, 2) << "type 0: every value but NULL";
}

TEST(KRArray, GoldenDescription) {
  // The nested array, the dictionary, the empty array, the null object, the boolean and the
  // strings with a space, quotes or newline each bring a different form into the text. Changing
  // the values or their order means the golden file has to change as well.
  auto inner = mutableOf({2});
  KRArrayAppendValue(inner, str("two words"));
  auto k = str("k"), v = str("v");
  const void* keys[] = {k.get()};
  const void* vals[] = {v.get()};
  kr::Ref<KRDictionaryRef> d = kr::adopt(
      KRDictionaryCreate(nullptr, keys, vals, 1, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  kr::Ref<KRMutableArrayRef> a = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  KRArrayAppendValue(a, str("a"));
  KRArrayAppendValue(a, num(1));
  KRArrayAppendValue(a, inner);
  KRArrayAppendValue(a, d);
  KRArrayAppendValue(a, mutableOf({}));
  KRArrayAppendValue(a, kKRNull);
  KRArrayAppendValue(a, kKRBooleanTrue);
  KRArrayAppendValue(a, str(""));
  KRArrayAppendValue(a, str("say \"hi\"\n"));
  qbtest::expectMatchesGolden(describe(a), "KRArray-description.txt");
  EXPECT_EQ(describe(mutableOf({})), "()");
}

// A chain of arrays, each holding the next: depth levels in all.
kr::Ref<KRArrayRef> nest(int depth) {
  // The innermost array is empty and counts as the first level, so nest(1) is "()" and the loop
  // adds depth - 1 wrappers.
  kr::Ref<KRArrayRef> a = kr::adopt(KRArrayCreate(nullptr, nullptr, 0, &kKRTypeArrayCallBacks));
  for (int i = 1; i < depth; ++i) {
    const void* v[] = {a.get()};
    // The new outer array retains the old one before the assignment drops the local reference,
    // which leaves the chain owned from the outside in.
    a = kr::adopt(KRArrayCreate(nullptr, v, 1, &kKRTypeArrayCallBacks));
  }
  return a;
}

TEST(KRArray, DeepNestingIsBounded) {
  // Destroying a very deep chain does not recurse.
  nest(200000).reset();

  EXPECT_TRUE(KREqual(nest(400), nest(400)));
  EXPECT_FALSE(KREqual(nest(400), nest(401)));
  // The two chains have the same shape, but past the depth limit the comparison falls back to
  // identity, and they are separate objects.
  EXPECT_FALSE(KREqual(nest(100000), nest(100000))) << "beyond the bound: identity";

  std::string d = describe(nest(600));
  // Starts at 1 because the text has no newline after its last line: 512 opening lines, the
  // ellipsis and 512 closing lines make 1025.
  size_t lines = 1;
  for (char c : d) lines += c == '\n';
  EXPECT_EQ(lines, 2u * 512 + 1) << "512 levels open and close, the 513th shows as \"…\"";
  // Each level indents by four spaces, so the ellipsis follows 2048 of them.
  EXPECT_NE(d.find(std::string(512 * 4, ' ') + "…\n"), std::string::npos);
  EXPECT_EQ(d.find("()"), std::string::npos) << "the innermost levels are not shown";
  EXPECT_EQ(describe(nest(3)), "(\n    (\n        ()\n    )\n)");
}

TEST(KRArrayDeathTest, MisuseIsAProgrammingError) {
  auto one = num(1);
  const void* values[] = {one.get()};
  kr::Ref<KRArrayRef> a = kr::adopt(KRArrayCreate(nullptr, values, 1, &kKRTypeArrayCallBacks));
  // The cast only changes the static type; the object stays immutable, and the check under test
  // happens at run time.
  auto* asMutable = const_cast<KRMutableArrayRef>(a.get());
  EXPECT_DEATH(KRArrayAppendValue(asMutable, one), "KRArrayAppendValue: the array is immutable");
  EXPECT_DEATH(KRArrayRemoveAllValues(asMutable), "the array is immutable");
  EXPECT_DEATH(KRArrayGetValueAtIndex(a, 1), "KRArrayGetValueAtIndex: index outside the array");
  EXPECT_DEATH(KRArrayGetValueAtIndex(a, -1), "index outside the array");
  // The range starts at the count and has length 1, so it would end at 2 in an array of one value.
  EXPECT_DEATH(KRArrayContainsValue(a, KRRangeMake(1, 1), one), "range outside the array");
  kr::Ref<KRMutableArrayRef> m = mutableOf({});
  // The core-object callbacks refuse null, unlike the arrays made without callbacks above.
  EXPECT_DEATH(KRArrayAppendValue(m, nullptr), "NULL value in a collection of core objects");
  // A number passed as an array has to be caught by its type at run time, since the cast silences
  // the compiler.
  EXPECT_DEATH(KRArrayGetCount(reinterpret_cast<KRArrayRef>(one.get())), "KRArrayGetCount: not an array");
}

}  // namespace
