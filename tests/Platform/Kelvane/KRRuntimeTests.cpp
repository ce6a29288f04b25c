/*
 * Registers small classes with the runtime and checks that generic calls such as KREqual, KRHash
 * and KRCopyDescription reach their callbacks or fall back to defaults. Instances start with one
 * reference, which the tests release by hand or pass to a kr::Ref. The finalizer count and the
 * registered ID are shared by the whole process.
 */
#include "Kelvane/KRBase.h"
#include "Kelvane/KRString.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// A class registered at run time from C, as the program registers its own
// small value types: a pair of 32-bit numbers with value equality.
struct Pair {
  // Must come first: the callbacks cast a KRTypeRef straight to Pair, and instance data begins
  // right after this header.
  KRRuntimeBase base;
  uint32_t high;
  uint32_t low;
};

int gFinalized = 0;

// Casts without checking the type, so both arguments must be Pairs.
Boolean pairEqual(KRTypeRef a, KRTypeRef b) {
  auto* x = static_cast<const Pair*>(a);
  auto* y = static_cast<const Pair*>(b);
  return x->high == y->high && x->low == y->low;
}
// Equal pairs hash alike, as they must. Unequal ones may collide: (1, 42) and (2, 42) both give
// 42.
KRHashCode pairHash(KRTypeRef a) { return static_cast<const Pair*>(a)->low; }
void pairFinalize(KRTypeRef) { ++gFinalized; }
KRStringRef pairDescribe(KRTypeRef a) {
  auto* p = static_cast<const Pair*>(a);
  std::string s = "<Pair " + std::to_string(p->high) + "-" + std::to_string(p->low) + ">";
  return KRStringCreateWithCString(nullptr, s.c_str(), kKRStringEncodingUTF8);
}

// Needs static lifetime, since the runtime hands back this same address when asked for the class.
const KRRuntimeClass kPairClass = {0, "Pair", nullptr, nullptr, pairFinalize, pairEqual, pairHash, nullptr, pairDescribe};

// The local static registers the class once, on first use; later calls return the same ID.
KRTypeID pairTypeID() {
  static KRTypeID id = _KRRuntimeRegisterClass(&kPairClass);
  return id;
}

Pair* makePair(uint32_t high, uint32_t low) {
  // The size passed is only what follows the header, here two 32-bit fields.
  auto* p = static_cast<Pair*>(const_cast<void*>(
      _KRRuntimeCreateInstance(nullptr, pairTypeID(), sizeof(Pair) - sizeof(KRRuntimeBase), nullptr)));
  p->high = high;
  p->low = low;
  return p;
}

std::string text(KRStringRef s) { return KRStringGetCStringPtr(s, kKRStringEncodingUTF8); }

TEST(KRRuntime, RegisteredClassGetsCallbacks) {
  ASSERT_NE(pairTypeID(), static_cast<KRTypeID>(_kKRRuntimeNotATypeID));
  EXPECT_EQ(_KRRuntimeGetClassWithTypeID(pairTypeID()), &kPairClass);

  Pair* a = makePair(1, 42);
  Pair* b = makePair(1, 42);
  Pair* c = makePair(2, 42);
  EXPECT_EQ(KRGetTypeID(a), pairTypeID());
  EXPECT_EQ(_KRRuntimeGetInstanceData(a), &a->high) << "fields start right after the runtime header";
  EXPECT_TRUE(KREqual(a, b));
  EXPECT_FALSE(KREqual(a, c));
  EXPECT_EQ(KRHash(a), 42u);

  kr::Ref<KRStringRef> d = kr::adopt(KRCopyDescription(a));
  EXPECT_EQ(text(d), "<Pair 1-42>");
  kr::Ref<KRStringRef> name = kr::adopt(KRCopyTypeIDDescription(pairTypeID()));
  EXPECT_EQ(text(name), "Pair");

  // Other tests finalize Pairs too, so only the difference counts.
  int before = gFinalized;
  KRRetain(a);
  EXPECT_EQ(KRGetRetainCount(a), 2);
  KRRelease(a);
  EXPECT_EQ(gFinalized, before) << "still one reference left";
  KRRelease(a);
  KRRelease(b);
  KRRelease(c);
  EXPECT_EQ(gFinalized, before + 3);
}

TEST(KRRuntime, ExtraBytesAreZeroed) {
  // Creates the instance directly, because makePair would overwrite the fields; 8 bytes cover
  // both.
  Pair* p = static_cast<Pair*>(const_cast<void*>(_KRRuntimeCreateInstance(nullptr, pairTypeID(), 8, nullptr)));
  EXPECT_EQ(p->high, 0u);
  EXPECT_EQ(p->low, 0u);
  KRRelease(p);
}

TEST(KRRuntime, UnknownTypeIDIsRefused) {
  EXPECT_EQ(_KRRuntimeCreateInstance(nullptr, 999999, 0, nullptr), nullptr);
  EXPECT_EQ(_KRRuntimeGetClassWithTypeID(0), nullptr);
  // A class without a name cannot be registered.
  KRRuntimeClass nameless = {};
  EXPECT_EQ(_KRRuntimeRegisterClass(&nameless), static_cast<KRTypeID>(_kKRRuntimeNotATypeID));
}

TEST(KRRuntime, DefaultDescriptionNamesTheClass) {
  static const KRRuntimeClass bare = {0, "Bare", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  static KRTypeID id = _KRRuntimeRegisterClass(&bare);
  KRTypeRef a = _KRRuntimeCreateInstance(nullptr, id, 0, nullptr);
  KRTypeRef b = _KRRuntimeCreateInstance(nullptr, id, 0, nullptr);
  EXPECT_FALSE(KREqual(a, b)) << "no equal callback: identity";
  EXPECT_TRUE(KREqual(a, a));
  kr::Ref<KRStringRef> d = kr::adopt(KRCopyDescription(a));
  char expected[64];
  std::snprintf(expected, sizeof expected, "<Bare %p>", a);
  EXPECT_EQ(text(d), expected);
  KRRelease(a);
  KRRelease(b);
}

TEST(KRRuntime, RefRetainsAndReleases) {
  Pair* p = makePair(3, 4);
  {
    kr::Ref<KRTypeRef> r(p);  // borrowed: retains
    EXPECT_EQ(KRGetRetainCount(p), 2);
    kr::Ref<KRTypeRef> copy = r;
    EXPECT_EQ(KRGetRetainCount(p), 3);
    // Moving hands over the reference, so the count stays at 3 and the source is left empty.
    kr::Ref<KRTypeRef> moved = std::move(copy);
    EXPECT_EQ(KRGetRetainCount(p), 3);
    EXPECT_FALSE(copy);
  }
  EXPECT_EQ(KRGetRetainCount(p), 1);
  // Takes over the creation reference without retaining, so the end of the scope releases the last
  // one.
  kr::Ref<KRTypeRef> owner = kr::Ref<KRTypeRef>::adopt(p);
  EXPECT_EQ(KRGetRetainCount(p), 1);
}

}  // namespace
