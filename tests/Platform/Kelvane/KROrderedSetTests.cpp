/*
 * Exercises the ordered set through its C functions: what it keeps, in what order, and what it
 * refuses. Fixed examples edit a small set and flatten it with ints(), so that order and
 * membership show in one comparison. The random test makes the same edits to a set and to a vector
 * and compares the two after each step. The sets are held in kr::Ref objects made with adopt,
 * which take over the reference that the create call returns.
 */
#include "ValueTestSupport.h"

#include "Support/GoldenFile.h"

#include <algorithm>
#include <random>
#include <vector>

namespace {

using kvtest::describe;
using kvtest::intOf;
using kvtest::Ledger;
using kvtest::num;
using kvtest::raw;
using kvtest::str;

kr::Ref<KRMutableOrderedSetRef> newOSet() {
  return kr::adopt(KROrderedSetCreateMutable(nullptr, 0, &kKRTypeSetCallBacks));
}

std::vector<int64_t> ints(KROrderedSetRef s) {
  std::vector<int64_t> out;
  for (KRIndex i = 0; i < KROrderedSetGetCount(s); ++i) out.push_back(intOf(KROrderedSetGetValueAtIndex(s, i)));
  return out;
}

TEST(KROrderedSet, KeepsOrderAndMembership) {
  // 3.0 equals 3 under these callbacks, so the third value is a duplicate and is dropped, leaving
  // 3, 1, 2. The pointer check shows that the number given first is the one kept, not its equal.
  auto three = num(3), one = num(1), threeAgain = kvtest::dbl(3.0), two = num(2);
  const void* values[] = {three.get(), one.get(), threeAgain.get(), two.get()};
  kr::Ref<KROrderedSetRef> s = kr::adopt(KROrderedSetCreate(nullptr, values, 4, &kKRTypeSetCallBacks));
  EXPECT_EQ(KRGetTypeID(s), KROrderedSetGetTypeID());
  EXPECT_EQ(ints(s), (std::vector<int64_t>{3, 1, 2})) << "a duplicate keeps the first position";
  EXPECT_EQ(KROrderedSetGetValueAtIndex(s, 0), three.get());
  EXPECT_EQ(KROrderedSetGetIndexOfValue(s, num(2)), 2);
  EXPECT_EQ(KROrderedSetGetIndexOfValue(s, num(7)), kKRNotFound);
  EXPECT_TRUE(KROrderedSetContainsValue(s, kvtest::dbl(1.0)));
  // KROrderedSetGetValues is given no length, so the buffer must have room for the whole count,
  // here three after the duplicate is dropped.
  const void* all[3];
  KROrderedSetGetValues(s, all);
  EXPECT_EQ(all[2], two.get());
}

TEST(KROrderedSet, InsertAndRemoveShiftPositions) {
  kr::Ref<KRMutableOrderedSetRef> s = newOSet();
  for (int64_t v : {10, 20, 30}) KROrderedSetAddValue(s, num(v));
  KROrderedSetAddValue(s, num(20));
  EXPECT_EQ(ints(s), (std::vector<int64_t>{10, 20, 30})) << "adding a member changes nothing";
  // 5 at 0 gives 5 10 20 30, then 15 at 2 gives 5 10 15 20 30. 35 goes in at 5, which equals the
  // count and so appends. 30 is already at position 4 and is not moved to 0.
  KROrderedSetInsertValueAtIndex(s, 0, num(5));
  KROrderedSetInsertValueAtIndex(s, 2, num(15));
  KROrderedSetInsertValueAtIndex(s, 5, num(35));
  KROrderedSetInsertValueAtIndex(s, 0, num(30));
  EXPECT_EQ(ints(s), (std::vector<int64_t>{5, 10, 15, 20, 30, 35})) << "inserting a member changes nothing";
  EXPECT_EQ(KROrderedSetGetIndexOfValue(s, num(30)), 4);
  // Position 1 holds 10. Removing 99, which is not a member, has no effect.
  KROrderedSetRemoveValueAtIndex(s, 1);
  KROrderedSetRemoveValue(s, num(30));
  KROrderedSetRemoveValue(s, num(99));
  EXPECT_EQ(ints(s), (std::vector<int64_t>{5, 15, 20, 35}));
  EXPECT_EQ(KROrderedSetGetIndexOfValue(s, num(35)), 3) << "positions after a removal move up";
  EXPECT_FALSE(KROrderedSetContainsValue(s, num(10)));
  KROrderedSetRemoveAllValues(s);
  EXPECT_EQ(KROrderedSetGetCount(s), 0);
}

// Random edits against a vector model, with colliding hashes.
TEST(KROrderedSet, RandomEditsMatchAModel) {
  Ledger::reset();
  {
    // The set must be gone before Ledger::balanced() is asked, so it lives in this inner block.
    kr::Ref<KRMutableOrderedSetRef> s =
        kr::adopt(KROrderedSetCreateMutable(nullptr, 0, &kvtest::kLedgerSetCallBacks));
    std::vector<uintptr_t> model;
    std::mt19937 rng(7);
    for (int step = 0; step < 5000; ++step) {
      // Sixty values over 5000 steps make repeated adds and removals of absent values frequent.
      // The fixed seed makes a failing step repeat.
      uintptr_t v = 1 + rng() % 60;
      bool present = std::find(model.begin(), model.end(), v) != model.end();
      switch (rng() % 4) {
        case 0:
          KROrderedSetAddValue(s, raw(v));
          if (!present) model.push_back(v);
          break;
        case 1: {
          // The extra 1 allows a position equal to the count, which appends.
          auto pos = KRIndex(rng() % (model.size() + 1));
          KROrderedSetInsertValueAtIndex(s, pos, raw(v));
          if (!present) model.insert(model.begin() + pos, v);
          break;
        }
        case 2:
          KROrderedSetRemoveValue(s, raw(v));
          if (present) model.erase(std::find(model.begin(), model.end(), v));
          break;
        case 3:
          // An empty set has no valid position, and a remainder by zero is undefined.
          if (!model.empty()) {
            auto pos = KRIndex(rng() % model.size());
            KROrderedSetRemoveValueAtIndex(s, pos);
            model.erase(model.begin() + pos);
          }
      }
      ASSERT_EQ(KROrderedSetGetCount(s), KRIndex(model.size()));
      for (size_t i = 0; i < model.size(); ++i) {
        ASSERT_EQ(KROrderedSetGetValueAtIndex(s, KRIndex(i)), raw(model[i])) << "step " << step;
        ASSERT_EQ(KROrderedSetGetIndexOfValue(s, raw(model[i])), KRIndex(i));
      }
    }
  }
  EXPECT_TRUE(Ledger::balanced());
}

TEST(KROrderedSet, EqualityIsOrdered) {
  kr::Ref<KRMutableOrderedSetRef> a = newOSet(), b = newOSet();
  KROrderedSetAddValue(a, num(1));
  KROrderedSetAddValue(a, num(2));
  KROrderedSetAddValue(b, kvtest::dbl(1.0));
  KROrderedSetAddValue(b, num(2));
  EXPECT_TRUE(KREqual(a, b));
  EXPECT_EQ(KRHash(a), KRHash(b));
  KROrderedSetRemoveValueAtIndex(b, 0);
  KROrderedSetAddValue(b, num(1));
  EXPECT_FALSE(KREqual(a, b)) << "the same members in another order";
  // Both copies are made before 3 is added to a, so they must keep 1, 2.
  kr::Ref<KROrderedSetRef> snap = kr::adopt(KROrderedSetCreateCopy(nullptr, a));
  kr::Ref<KRMutableOrderedSetRef> m = kr::adopt(KROrderedSetCreateMutableCopy(nullptr, 0, snap));
  KROrderedSetAddValue(a, num(3));
  EXPECT_EQ(ints(snap), (std::vector<int64_t>{1, 2}));
  EXPECT_TRUE(KREqual(snap, m));
}

TEST(KROrderedSet, GoldenDescription) {
  kr::Ref<KRMutableOrderedSetRef> s = newOSet();
  KROrderedSetAddValue(s, str("z"));
  KROrderedSetAddValue(s, str("a"));
  qbtest::expectMatchesGolden(describe(s), "KROrderedSet-description.txt");
  EXPECT_EQ(describe(newOSet()), "{()}");
}

TEST(KROrderedSetDeathTest, MisuseIsAProgrammingError) {
  kr::Ref<KROrderedSetRef> s = kr::adopt(KROrderedSetCreate(nullptr, nullptr, 0, &kKRTypeSetCallBacks));
  // The cast gets an immutable set past the compiler's type check, so the refusal has to come at
  // run time.
  auto* asMutable = const_cast<KRMutableOrderedSetRef>(s.get());
  EXPECT_DEATH(KROrderedSetAddValue(asMutable, kKRNull), "the ordered set is immutable");
  EXPECT_DEATH(KROrderedSetGetValueAtIndex(s, 0), "KROrderedSetGetValueAtIndex: index outside the ordered set");
  kr::Ref<KRMutableOrderedSetRef> m = newOSet();
  // In an empty set 0 is the one position an insert may use, so 1 is already outside.
  EXPECT_DEATH(KROrderedSetInsertValueAtIndex(m, 1, kKRNull), "index outside the ordered set");
}

}  // namespace
