// Serial numbers and sessions: normalisation, packing, the canonical number's
// aliases, comparison without a daemon, wire arrays and debug texts.
#include "DWQ/DWQCollections.h"
#include "DWQ/DWQValues.h"
#include "Kelvane/KRArray.h"
#include "Kelvane/KRString.h"
#include "SessionProcesses.h"
#include "session/QBSessionASNInternal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

namespace {

// Takes over the reference that the create call returns, so the number is released with the Ref.
// Where a test writes asn(...).get() inside a call, the temporary lives until the end of that full
// expression, and the bare pointer must not be kept longer.
kr::Ref<QBASNRef> asn(uint32_t high, uint32_t low) { return kr::adopt(_QBASNCreate(nullptr, high, low)); }
// Low half of the number that names this process by pid: (1, kSelf).
const uint32_t kSelf = uint32_t(::getpid());

// Says the normalized form of each session.
int runNormalize() {
  // The five results are printed in list order with a space after each, so the expected texts end
  // in a space too.
  std::string line = "normalized: ";
  for (QBSessionID s : {-1, -2, -4, 0, 7}) line += std::to_string(NormalizeQBSessionID(s)) + " ";
  dbprocess::say(line);
  return 0;
}
// The role name has to match the one the test passes to dbprocess::Child.
const bool gRoles = dbprocess::registerRoles({{"normalize", &runNormalize}});

// The canonical number is state of the whole process and can be set once. Clearing it at both ends
// keeps a test from inheriting a number and from leaving one behind.
struct CanonicalReset {
  CanonicalReset() { Quaybell::Session::resetCanonicalASNForTesting(); }
  ~CanonicalReset() { Quaybell::Session::resetCanonicalASNForTesting(); }
};

}  // namespace

TEST(SessionIDs, NormalizationFollowsTheOwnSessionAndItsGraphicAccess) {
  // The attribute 0x10 decides what becomes of -2: with it -2 turns into the own session 424242,
  // without it -2 stays. In both cases -1 becomes 424242, while -4, 0 and 7 pass through
  // unchanged.
  const struct {
    const char* attributes;
    const char* expected;
  } cases[] = {{"0", "normalized: 424242 -2 -4 0 7 "}, {"0x10", "normalized: 424242 424242 -4 0 7 "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attributes);
    // The variables go to a child process, so each case has its own environment and this process
    // keeps its own.
    dbprocess::Child child("normalize", {std::string("QB_SECURITY_SESSION=") + sessiontest::kTestSession,
                                         std::string("QB_SECURITY_SESSION_ATTRIBUTES=") + c.attributes});
    EXPECT_EQ(child.waitFor("normalized: "), c.expected);
  }
}

TEST(SerialNumbers, PackAndUnpackBothHalvesAndGiveZerosForAnythingElse) {
  // The high half is the upper 32 bits: (1, 345) packs to 4294967296 + 345 = 4294967641. The cast
  // to 64 bits has to come before the shift, since shifting a 32-bit value by 32 is undefined.
  EXPECT_EQ(_QBASNToUInt64(asn(1, 345).get()), (uint64_t(1) << 32) + 345);
  kr::Ref<QBASNRef> back = kr::adopt(_QBASNCreateWithUInt64(nullptr, (uint64_t(1) << 32) + 345));
  // Starting at 9 shows whether the function really wrote both outputs.
  uint32_t high = 9, low = 9;
  EXPECT_TRUE(_QBASNExtractHighAndLowParts(back.get(), &high, &low));
  EXPECT_EQ(high, 1u);
  EXPECT_EQ(low, 345u);
  EXPECT_EQ(_QBASNToUInt64(nullptr), 0u);
  EXPECT_EQ(_QBASNToUInt64(KRSTR("not a number")), 0u);
  // A failed extraction still writes its outputs. They hold 1 and 345 from the call above and must
  // come back as 0 and 0.
  EXPECT_FALSE(_QBASNExtractHighAndLowParts(KRSTR("x"), &high, &low));
  EXPECT_EQ(high, 0u);
  EXPECT_EQ(low, 0u);
  kr::Ref<QBASNRef> copy = kr::adopt(_QBASNCreateCopy(nullptr, KRSTR("x")));
  EXPECT_EQ(_QBASNToUInt64(copy.get()), 0u) << "a copy of something else is the null application";
  // The current application is spelled out as (1, own pid) when normalized, while a number such as
  // (0, 77) comes back as it went in.
  EXPECT_EQ(normalizedASN(-1, _QBGetCurrentApplicationASN()), (uint64_t(1) << 32) | kSelf);
  EXPECT_EQ(normalizedASN(-1, asn(0, 77).get()), 77u);
}

TEST(SerialNumbers, CompareByRealHalvesWithAndWithoutACanonicalNumber) {
  sessiontest::SessionWorld world;  // no daemon: nothing to ask
  CanonicalReset reset;
  struct Case {
    const char* name;
    uint32_t canonical;  // 0: none
    uint32_t h1, l1, h2, l2;
    bool same;
  };
  // With the canonical number 0x1234 this process has three spellings, (0, 2), (1, kSelf) and (0,
  // 0x1234), and the rows pair them with each other. The remaining rows must come out unequal.
  const Case cases[] = {
      {"current and own pid, no canonical", 0, 0, 2, 1, kSelf, true},
      {"current and own pid, canonical", 0x1234, 0, 2, 1, kSelf, true},
      {"current and canonical", 0x1234, 0, 2, 0, 0x1234, true},
      {"own pid and canonical", 0x1234, 1, kSelf, 0, 0x1234, true},
      {"canonical and own pid", 0x1234, 0, 0x1234, 1, kSelf, true},
      {"current and another number", 0x1234, 0, 2, 0, 0x999, false},
      {"two daemon numbers", 0, 0, 5, 0, 9, false},
      {"two pids", 0, 1, 100, 1, 101, false},
      // Without a daemon to ask, a pair that cannot be told apart locally is
      // unequal, not the same application.
      {"null and current, no daemon", 0, 0, 0, 0, 2, false},
      {"a pid and a daemon number, no daemon", 0, 1, 4242, 0, 0x777, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed in each round: a canonical number left from the previous row would make the next
    // QBSetCanonicalASNFromCheckIn return false and stop the test.
    Quaybell::Session::resetCanonicalASNForTesting();
    if (c.canonical) {
      ASSERT_TRUE(QBSetCanonicalASNFromCheckIn(asn(0, c.canonical).get()));
    }
    kr::Ref<QBASNRef> a = asn(c.h1, c.l1), b = asn(c.h2, c.l2);
    // Zero means the same application. Both argument orders are tried, because a row such as
    // "current and canonical" could otherwise pass with aliases resolved on one side alone.
    EXPECT_EQ(_QBCompareASNs(-1, a.get(), b.get()) == 0, c.same);
    EXPECT_EQ(_QBCompareASNs(-1, b.get(), a.get()) == 0, c.same);
    // The class's equality and hash follow the same real halves, locally.
    EXPECT_EQ(bool(KREqual(a.get(), b.get())), c.same);
    if (c.same) {
      // Equal objects need equal hashes to work as keys in collections. Nothing is asked of
      // unequal ones, whose hashes may collide.
      EXPECT_EQ(KRHash(a.get()), KRHash(b.get()));
    }
  }
}

TEST(SerialNumbers, QuickAnswersAreDifferencesAndNonNumbersOrderByAddress) {
  sessiontest::SessionWorld world;
  CanonicalReset reset;
  // With equal high halves the answer is the difference of the low halves: 5 - 9 = -4 and 300 -
  // 100 = 200.
  EXPECT_EQ(_QBCompareASNsLong(-1, 0, 5, 0, 9), -4);
  EXPECT_EQ(_QBCompareASNsLong(-1, 1, 300, 1, 100), 200);
  kr::Ref<QBASNRef> one = asn(0, 5);
  // Ordering by address gives no fixed sign, so the test asks for a nonzero answer here and for
  // its exact opposite when the arguments are swapped.
  const int32_t withNull = _QBCompareASNs(-1, one.get(), nullptr);
  EXPECT_NE(withNull, 0);
  EXPECT_EQ(_QBCompareASNs(-1, nullptr, one.get()), -withNull);
  EXPECT_NE(_QBCompareASNs(-1, KRSTR("a"), one.get()), 0);
  EXPECT_EQ(_QBCompareASNs(-1, one.get(), one.get()), 0);
}

TEST(SerialNumbers, TheCanonicalNumberIsSetOnceAndOnlyFromADaemonNumber) {
  CanonicalReset reset;
  EXPECT_FALSE(DoWeHaveACanonicalPSNForOurProcess());
  EXPECT_EQ(GetOurCanonicalPSNLowHalf(), 0u);
  // The two refused numbers come first on purpose: had either been stored, the valid 0x4321
  // further down would be refused as a second one.
  EXPECT_FALSE(QBSetCanonicalASNFromCheckIn(asn(1, 55).get())) << "a pid is not a daemon number";
  EXPECT_FALSE(QBSetCanonicalASNFromCheckIn(asn(0, 0).get()));
  EXPECT_TRUE(QBSetCanonicalASNFromCheckIn(asn(0, 0x4321).get()));
  EXPECT_FALSE(QBSetCanonicalASNFromCheckIn(asn(0, 0x9999).get())) << "the first check-in's number stays";
  EXPECT_EQ(GetOurCanonicalPSNLowHalf(), 0x4321u);
  uint32_t high = 9, low = 9;
  // Once the canonical number is set, the current application resolves to (0, 0x4321) instead of
  // to its pid form.
  EXPECT_TRUE(QBGetRealPSNHighAndLow(_QBGetCurrentApplicationASN(), &high, &low));
  EXPECT_EQ(high, 0u);
  EXPECT_EQ(low, 0x4321u);
}

TEST(SerialNumbers, WireArraysSkipWhatIsNotANumberAndGiveNullWhenNothingRemains) {
  kr::Ref<QBASNRef> nullApp = kr::adopt(_QBCopyNULLApplicationASN());
  const void* onlyNull[] = {nullApp.get()};
  kr::Ref<KRArrayRef> nulls = kr::adopt(KRArrayCreate(nullptr, onlyNull, 1, &kKRTypeArrayCallBacks));
  // Normalizing drops the null application, and a list left without entries becomes a null
  // pointer, not an empty array. The raw variant keeps the same entry, hence its count of 1.
  EXPECT_EQ(createDWQArrayOfNormalizedASNs(nulls.get()), nullptr);
  dwq_object_t raw = createDWQArrayOfRawASNs(nulls.get());
  ASSERT_TRUE(raw);
  EXPECT_EQ(dwq_array_get_count(raw), 1u);
  dwq_release(raw);

  kr::Ref<QBASNRef> five = asn(0, 5);
  // The string is skipped and the order of the rest is kept: index 0 holds 5, index 1 the current
  // application as (1, own pid).
  const void* mixed[] = {KRSTR("skip"), five.get(), _QBGetCurrentApplicationASN()};
  kr::Ref<KRArrayRef> list = kr::adopt(KRArrayCreate(nullptr, mixed, 3, &kKRTypeArrayCallBacks));
  dwq_object_t normalized = createDWQArrayOfNormalizedASNs(list.get());
  ASSERT_TRUE(normalized);
  ASSERT_EQ(dwq_array_get_count(normalized), 2u);
  EXPECT_EQ(dwq_array_get_uint64(normalized, 0), 5u);
  EXPECT_EQ(dwq_array_get_uint64(normalized, 1), (uint64_t(1) << 32) | kSelf);
  dwq_release(normalized);

  dwq_object_t empty = dwq_array_create(nullptr, 0);
  // An array without entries gives null. The same array is then filled with 0, a string and 7, of
  // which 7 alone survives the way back.
  EXPECT_EQ(copyKRArrayOfQBASNsWithRawASNsFromDWQObject(empty), nullptr);
  dwq_array_append_uint64(empty, 0);
  dwq_array_append_string(empty, "x");
  dwq_array_append_uint64(empty, 7);
  kr::Ref<KRArrayRef> back = kr::adopt(copyKRArrayOfQBASNsWithRawASNsFromDWQObject(empty));
  ASSERT_TRUE(back);
  ASSERT_EQ(KRArrayGetCount(back.get()), 1);
  EXPECT_EQ(_QBASNToUInt64(KRArrayGetValueAtIndex(back.get(), 0)), 7u);
  dwq_release(empty);
}

TEST(SerialNumbers, DebugTextsAreVerbatim) {
  // The high half picks the form: 0 prints hexadecimal halves or a special name for low values 0
  // to 2, 1 prints the low half as a decimal pid, and 5 is marked invalid. The trailing space
  // belongs to the text.
  const struct {
    uint32_t high, low;
    const char* text;
  } cases[] = {{0, 0, "[ kQBNoApp PSN 0x0,0x0] "},
               {0, 1, "[ kQBSystem ASN, 0x0,0x1] "},
               {0, 2, "[ kQBCurrentApp ASN, 0x0,0x2] "},
               {0, 0x1a2b, "[ 0x0-0x1a2b] "},
               {1, 4321, "[ pid: 4321] "},
               {5, 9, "[ INVALID: 0x5,0x9] "}};
  for (const auto& c : cases) EXPECT_EQ(psnAsString(c.high, c.low), c.text);
  EXPECT_EQ(psnAsString(nullptr), "[NULL] ");
  kr::Ref<KRArrayRef> none = kr::adopt(KRArrayCreate(nullptr, nullptr, 0, &kKRTypeArrayCallBacks));
  EXPECT_EQ(psnAsString(none.get()), "{(empty)} ");
  kr::Ref<QBASNRef> a = asn(1, 7), b = asn(0, 3);
  const void* two[] = {a.get(), b.get()};
  kr::Ref<KRArrayRef> pair = kr::adopt(KRArrayCreate(nullptr, two, 2, &kKRTypeArrayCallBacks));
  // Each element brings its own trailing space, which is why a space stands before the comma and
  // before the closing brace.
  EXPECT_EQ(psnAsString(pair.get()), "{[ pid: 7] , [ 0x0-0x3] } ");
  kr::Ref<KRStringRef> description = kr::adopt(KRCopyDescription(asn(5, 9).get()));
  // The object's description prints the bare halves and passes no judgement on them, unlike
  // psnAsString, which calls (5, 9) invalid.
  EXPECT_EQ(kr::utf8(description.get()), "QBASN:{hi=0x5;lo=0x9}");
}
