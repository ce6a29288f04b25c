/*
 * Checks how sets choose between equal members, hold and release them, compare, and describe
 * themselves. Tests on number objects see which of two equal objects was kept by comparing
 * pointers, and some read retain counts directly. Tests on raw integers use callbacks that count
 * in the shared Ledger, so they reset it first and ask for balance after an inner scope has
 * destroyed their sets. The last tests compare a nested description with a golden file and expect
 * misuse to end the process.
 */
#include "ValueTestSupport.h"

#include "Support/GoldenFile.h"

#include <random>
#include <set>
#include <vector>

namespace {

using kvtest::describe;
using kvtest::Ledger;
using kvtest::num;
using kvtest::raw;
using kvtest::str;

kr::Ref<KRMutableSetRef> newSet() { return kr::adopt(KRSetCreateMutable(nullptr, 0, &kKRTypeSetCallBacks)); }

TEST(KRSet, CreateKeepsTheFirstOfEqualValues) {
  // The integer 1 and the double 1.0 are equal but separate objects, so the pointer shows which
  // one the set kept.
  auto one = num(1), oneAgain = kvtest::dbl(1.0), two = num(2);
  const void* values[] = {one.get(), two.get(), oneAgain.get()};
  kr::Ref<KRSetRef> s = kr::adopt(KRSetCreate(nullptr, values, 3, &kKRTypeSetCallBacks));
  EXPECT_EQ(KRGetTypeID(s), KRSetGetTypeID());
  EXPECT_EQ(KRSetGetCount(s), 2);
  EXPECT_EQ(KRSetGetValue(s, oneAgain), one.get()) << "the member equal to the candidate";
  EXPECT_EQ(KRGetRetainCount(oneAgain), 1) << "the duplicate is not held";
  EXPECT_TRUE(KRSetContainsValue(s, num(2)));
  EXPECT_FALSE(KRSetContainsValue(s, num(3)));
  EXPECT_EQ(KRSetGetValue(s, num(3)), nullptr);
  const void* got = nullptr;
  EXPECT_TRUE(KRSetGetValueIfPresent(s, num(2), &got));
  EXPECT_EQ(got, two.get());
  const void* all[2];
  KRSetGetValues(s, all);
  EXPECT_EQ(all[0], one.get());
  EXPECT_EQ(all[1], two.get());
  kr::Ref<KRSetRef> copy = kr::adopt(KRSetCreateCopy(nullptr, s));
  EXPECT_EQ(copy.get(), s.get());
}

TEST(KRSet, AddReplaceSetRemove) {
  kr::Ref<KRMutableSetRef> s = newSet();
  auto a = num(1), b = kvtest::dbl(1.0);
  KRSetAddValue(s, a);
  KRSetAddValue(s, b);
  EXPECT_EQ(KRSetGetValue(s, num(1)), a.get()) << "add keeps the present member";
  KRSetReplaceValue(s, num(9));
  EXPECT_EQ(KRSetGetCount(s), 1) << "replace adds nothing";
  KRSetReplaceValue(s, b);
  EXPECT_EQ(KRSetGetValue(s, num(1)), b.get());
  EXPECT_EQ(KRGetRetainCount(a), 1) << "the replaced member is released";
  // Set does the work of both replace and add: it swaps b for the equal a, then adds the 2 that
  // was absent.
  KRSetSetValue(s, a);
  KRSetSetValue(s, num(2));
  EXPECT_EQ(KRSetGetValue(s, num(1)), a.get());
  EXPECT_EQ(KRSetGetCount(s), 2);
  KRSetRemoveValue(s, kvtest::dbl(2.0));
  KRSetRemoveValue(s, num(5));
  EXPECT_EQ(KRSetGetCount(s), 1);
  KRSetRemoveAllValues(s);
  EXPECT_EQ(KRSetGetCount(s), 0);
  EXPECT_FALSE(KRSetContainsValue(s, a));
}

TEST(KRSet, RandomEditsMatchAModel) {
  Ledger::reset();
  {
    kr::Ref<KRMutableSetRef> s = kr::adopt(KRSetCreateMutable(nullptr, 0, &kvtest::kLedgerSetCallBacks));
    std::set<uintptr_t> model;
    std::mt19937 rng(99);
    for (int step = 0; step < 20000; ++step) {
      // Values run from 1 to 200, few enough for 20000 steps to repeat adds of present members and
      // removals of absent ones.
      uintptr_t v = 1 + rng() % 200;
      if (rng() % 2) {
        KRSetAddValue(s, raw(v));
        model.insert(v);
      } else {
        KRSetRemoveValue(s, raw(v));
        model.erase(v);
      }
      ASSERT_EQ(KRSetGetCount(s), KRIndex(model.size()));
      uintptr_t probe = 1 + rng() % 200;
      ASSERT_EQ(KRSetContainsValue(s, raw(probe)) != 0, model.count(probe) == 1) << "step " << step;
    }
  }
  EXPECT_TRUE(Ledger::balanced());
}

TEST(KRSet, CustomCallbacksArePaired) {
  Ledger::reset();
  {
    const void* values[] = {raw(1), raw(2), raw(1)};
    kr::Ref<KRSetRef> s = kr::adopt(KRSetCreate(nullptr, values, 3, &kvtest::kLedgerSetCallBacks));
    EXPECT_EQ(Ledger::retains, 2);
    kr::Ref<KRMutableSetRef> m = kr::adopt(KRSetCreateMutableCopy(nullptr, 0, s));
    KRSetSetValue(m, raw(1));
    KRSetAddValue(m, raw(3));
    KRSetRemoveValue(m, raw(2));
    EXPECT_EQ(describe(s), "{(\n    #1,\n    #2\n)}");
    kr::Ref<KRSetRef> snap = kr::adopt(KRSetCreateCopy(nullptr, m));
    KRSetRemoveAllValues(m);
    // The snapshot was taken when m held 1 and 3 (1 and 2, plus 3, less 2), so emptying m must
    // leave its two members.
    EXPECT_EQ(KRSetGetCount(snap), 2);
  }
  EXPECT_TRUE(Ledger::balanced());
}

TEST(KRSet, EqualityByMembers) {
  kr::Ref<KRMutableSetRef> a = newSet(), b = newSet();
  KRSetAddValue(a, num(1));
  KRSetAddValue(a, str("x"));
  KRSetAddValue(b, str("x"));
  KRSetAddValue(b, kvtest::dbl(1.0));
  EXPECT_TRUE(KREqual(a, b)) << "order does not matter";
  EXPECT_EQ(KRHash(a), KRHash(b));
  // b trades 1 for 2, so both sets still have two members and a comparison by count alone would
  // pass.
  KRSetRemoveValue(b, num(1));
  KRSetAddValue(b, num(2));
  EXPECT_FALSE(KREqual(a, b));
  EXPECT_TRUE(KREqual(newSet(), newSet()));
}

TEST(KRSet, GoldenDescription) {
  kr::Ref<KRMutableSetRef> s = newSet();
  kr::Ref<KRMutableSetRef> inner = newSet();
  KRSetAddValue(inner, num(3));
  KRSetAddValue(s, str("b"));
  KRSetAddValue(s, inner);
  KRSetAddValue(s, newSet());
  qbtest::expectMatchesGolden(describe(s), "KRSet-description.txt");
}

TEST(KRSetDeathTest, MisuseIsAProgrammingError) {
  kr::Ref<KRSetRef> s = kr::adopt(KRSetCreate(nullptr, nullptr, 0, &kKRTypeSetCallBacks));
  // The cast satisfies just the compiler; the check for a mutable set has to happen at run time.
  // EXPECT_DEATH runs the call in a child process, so this one goes on.
  auto* asMutable = const_cast<KRMutableSetRef>(s.get());
  EXPECT_DEATH(KRSetAddValue(asMutable, kKRNull), "KRSetAddValue: the set is immutable");
  EXPECT_DEATH(KRSetGetCount(reinterpret_cast<KRSetRef>(kKRNull)), "not a set");
}

}  // namespace
