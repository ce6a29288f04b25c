/*
 * Checks number objects, along with the null and boolean singletons: creation, conversion,
 * equality, hashing, order and description. The larger tests walk a table whose rows own their
 * numbers, built by the small helpers at the top, and name the row in each failure. The values sit
 * at the edges where a shortcut through double or a narrower integer would give a wrong answer:
 * 2^24, 2^53, 2^63 and 2^64. One rule ties the tests together: numbers behave by exact value,
 * whatever kind stores them.
 */
#include "ValueTestSupport.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace {

using kvtest::describe;
using kvtest::text;

// A number of any kind made from a value given as a double or an integer.
kr::Ref<KRNumberRef> make(KRNumberType kind, long double v) {
  // Eight bytes hold every kind handled below. The 128-bit kind needs 16 and must not be passed to
  // this helper.
  unsigned char buf[8];
  // Creation reads the value in the kind's own native layout, so it is first converted to that
  // type and then copied to the start of buf. v must lie within the kind's range, as an
  // out-of-range conversion from floating point to an integer is undefined in C++.
  switch (kind) {
    case kKRNumberSInt8Type:
    case kKRNumberCharType: { int8_t x = int8_t(v); std::memcpy(buf, &x, 1); break; }
    case kKRNumberSInt16Type:
    case kKRNumberShortType: { int16_t x = int16_t(v); std::memcpy(buf, &x, 2); break; }
    case kKRNumberSInt32Type:
    case kKRNumberIntType: { int32_t x = int32_t(v); std::memcpy(buf, &x, 4); break; }
    case kKRNumberFloat32Type:
    case kKRNumberFloatType: { float x = float(v); std::memcpy(buf, &x, 4); break; }
    case kKRNumberFloat64Type:
    case kKRNumberDoubleType:
    case kKRNumberPXFloatType: { double x = double(v); std::memcpy(buf, &x, 8); break; }
    // The remaining kinds used here, such as long, long long and the index kinds, are all 64-bit
    // integers.
    default: { int64_t x = int64_t(v); std::memcpy(buf, &x, 8); break; }
  }
  return kr::adopt(KRNumberCreate(nullptr, kind, buf));
}

// These pass the value in its own type and not through make's long double, whose precision varies
// by platform; values such as 2^53+1 and INT64_MAX have to arrive exactly.
kr::Ref<KRNumberRef> i64(int64_t v) { return kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &v)); }
kr::Ref<KRNumberRef> f64(double v) { return kr::adopt(KRNumberCreate(nullptr, kKRNumberFloat64Type, &v)); }
kr::Ref<KRNumberRef> f32(float v) { return kr::adopt(KRNumberCreate(nullptr, kKRNumberFloat32Type, &v)); }

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TEST(KRNumber, EveryKindKeepsItsKindAndSize) {
  // The kind given is the kind reported: a char number stays a char and does not turn into the
  // 8-bit kind of the same size.
  struct Row {
    KRNumberType kind;
    KRIndex size;
    bool isFloat;
  } rows[] = {
      {kKRNumberSInt8Type, 1, false},     {kKRNumberSInt16Type, 2, false},   {kKRNumberSInt32Type, 4, false},
      {kKRNumberSInt64Type, 8, false},    {kKRNumberFloat32Type, 4, true},   {kKRNumberFloat64Type, 8, true},
      {kKRNumberCharType, 1, false},      {kKRNumberShortType, 2, false},    {kKRNumberIntType, 4, false},
      {kKRNumberLongType, 8, false},      {kKRNumberLongLongType, 8, false}, {kKRNumberFloatType, 4, true},
      {kKRNumberDoubleType, 8, true},     {kKRNumberKRIndexType, 8, false},  {kKRNumberRZIntegerType, 8, false},
      {kKRNumberPXFloatType, 8, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.kind);
    // 7 is exact in every integer and floating kind, so the reading back below must succeed
    // without loss for each row.
    auto n = make(r.kind, 7);
    ASSERT_TRUE(n);
    EXPECT_EQ(KRGetTypeID(n), KRNumberGetTypeID());
    EXPECT_EQ(KRNumberGetType(n), r.kind);
    EXPECT_EQ(KRNumberGetByteSize(n), r.size);
    EXPECT_EQ(KRNumberIsFloatType(n) != 0, r.isFloat);
    int64_t back = 0;
    EXPECT_TRUE(KRNumberGetValue(n, kKRNumberSInt64Type, &back));
    EXPECT_EQ(back, 7);
  }
  int64_t v = 1;
  EXPECT_EQ(KRNumberCreate(nullptr, 0, &v), nullptr);
  // 0 and 18 are not kinds, and creation refuses them although the value pointer is good. The next
  // line has it the other way round: a good kind and no value.
  EXPECT_EQ(KRNumberCreate(nullptr, 18, &v), nullptr);
  EXPECT_EQ(KRNumberCreate(nullptr, kKRNumberSInt64Type, nullptr), nullptr);
  auto n = i64(5);
  EXPECT_FALSE(KRNumberGetValue(n, 18, &v)) << "unknown target kind";
  EXPECT_EQ(v, 1) << "nothing stored for an unknown kind";
}

// Conversions report loss exactly: narrowing, rounding to float, fractions,
// NaN and values outside the target's range.
TEST(KRNumber, GetValueReportsLossExactly) {
  // Integer sources wrap when narrowed: 300 is 256 + 44 and gives 44, and 70000 - 65536 gives
  // 4464. Floating sources truncate toward zero and stop at the target's limits, so 1e300 becomes
  // 2147483647, and NaN becomes 0.
  struct Row {
    const char* what;
    kr::Ref<KRNumberRef> n;
    KRNumberType target;
    bool lossless;
    double expect;  // the stored value, read back in the target's type
  };
  // From 2^53 on, neighbouring doubles are 2 apart, so 2^53+1 has no double of its own and rounds
  // to 2^53. For float the same happens at 2^24.
  const double two53 = 9007199254740992.0;
  Row rows[] = {
      {"int fits int8", make(kKRNumberSInt32Type, -128), kKRNumberSInt8Type, true, -128},
      {"int wraps to int8", make(kKRNumberSInt32Type, 300), kKRNumberSInt8Type, false, 44},
      {"int wraps to int16", i64(70000), kKRNumberShortType, false, 4464},
      {"int64 fits int32", i64(-2147483648LL), kKRNumberIntType, true, -2147483648.0},
      {"int64 beyond int32", i64(2147483648LL), kKRNumberSInt32Type, false, -2147483648.0},
      {"2^53 to double", i64(9007199254740992LL), kKRNumberFloat64Type, true, two53},
      {"2^53+1 to double", i64(9007199254740993LL), kKRNumberFloat64Type, false, two53},
      {"int64 max to double", i64(INT64_MAX), kKRNumberDoubleType, false, 9223372036854775808.0},
      {"2^24 to float", i64(16777216), kKRNumberFloat32Type, true, 16777216},
      {"2^24+1 to float", i64(16777217), kKRNumberFloatType, false, 16777216},
      {"whole double to int", f64(-2.0), kKRNumberSInt16Type, true, -2},
      {"fraction truncates", f64(1.5), kKRNumberSInt32Type, false, 1},
      {"negative fraction truncates toward zero", f64(-1.9), kKRNumberSInt32Type, false, -1},
      {"NaN to int", f64(kNaN), kKRNumberSInt64Type, false, 0},
      {"huge to int32 saturates", f64(1e300), kKRNumberSInt32Type, false, 2147483647.0},
      {"tiny to int32 saturates", f64(-1e300), kKRNumberSInt32Type, false, -2147483648.0},
      {"2^63 to int64 saturates", f64(9223372036854775808.0), kKRNumberSInt64Type, false, 9223372036854775807.0},
      {"-2^63 to int64", f64(-9223372036854775808.0), kKRNumberLongLongType, true, -9223372036854775808.0},
      {"0.5 to float", f64(0.5), kKRNumberFloat32Type, true, 0.5},
      {"0.1 to float", f64(0.1), kKRNumberFloat32Type, false, double(0.1f)},
      {"1e300 to float", f64(1e300), kKRNumberFloat32Type, false, kInf},
      {"infinity to float", f64(-kInf), kKRNumberFloat32Type, true, -kInf},
      {"NaN to float", f64(kNaN), kKRNumberFloat32Type, true, kNaN},
      {"float to double", f32(0.1f), kKRNumberFloat64Type, true, double(0.1f)},
      {"char to int64", make(kKRNumberCharType, -1), kKRNumberSInt64Type, true, -1},
  };
  for (Row& r : rows) {
    SCOPED_TRACE(r.what);
    unsigned char buf[8] = {};
    // False means that the value changed on the way, not that nothing was stored; the code below
    // therefore reads buf for lossy rows too.
    EXPECT_EQ(KRNumberGetValue(r.n, r.target, buf) != 0, r.lossless);
    double got;
    // Reads back exactly as many bytes as the target kind has and widens them to double, so that
    // one comparison serves all rows.
    switch (r.target) {
      case kKRNumberSInt8Type: { int8_t x; std::memcpy(&x, buf, 1); got = x; break; }
      case kKRNumberSInt16Type:
      case kKRNumberShortType: { int16_t x; std::memcpy(&x, buf, 2); got = x; break; }
      case kKRNumberSInt32Type:
      case kKRNumberIntType: { int32_t x; std::memcpy(&x, buf, 4); got = x; break; }
      case kKRNumberFloat32Type:
      case kKRNumberFloatType: { float x; std::memcpy(&x, buf, 4); got = x; break; }
      case kKRNumberFloat64Type:
      case kKRNumberDoubleType: { std::memcpy(&got, buf, 8); break; }
      default: {
        int64_t x;
        std::memcpy(&x, buf, 8);
        got = double(x);
        // As doubles, INT64_MAX and the integers just below it all round to 2^63, so the
        // comparison at the end could not tell them apart. The integer itself is checked here.
        if (r.expect == 9223372036854775807.0) {
          EXPECT_EQ(x, INT64_MAX);
        }
      }
    }
    // NaN is not equal even to itself, so it needs its own test.
    if (std::isnan(r.expect)) {
      EXPECT_TRUE(std::isnan(got));
    } else {
      EXPECT_EQ(got, r.expect);
    }
  }
}

// Equal values are equal across kinds and hash alike; values that only round
// to each other are not equal.
TEST(KRNumber, EqualityAndHashAcrossKinds) {
  // Equality goes by exact value: 0.5 is the same in float and double, but 0.1 is rounded
  // differently in each and so differs. Unlike in C, NaN equals NaN, which lets such a number be
  // found again as a key.
  struct Row {
    const char* what;
    kr::Ref<KRNumberRef> a, b;
    bool equal;
  } rows[] = {
      {"int8 1 and double 1.0", make(kKRNumberSInt8Type, 1), f64(1.0), true},
      {"int 1 and float 1.0", make(kKRNumberIntType, 1), make(kKRNumberFloatType, 1), true},
      {"index and long long", make(kKRNumberKRIndexType, -5), make(kKRNumberLongLongType, -5), true},
      {"2^53 as int and double", i64(9007199254740992LL), f64(9007199254740992.0), true},
      {"2^53+1 and its rounded double", i64(9007199254740993LL), f64(9007199254740992.0), false},
      {"int64 max and 2^63", i64(INT64_MAX), f64(9223372036854775808.0), false},
      {"float 0.1 and double 0.1", f32(0.1f), f64(0.1), false},
      {"float 0.5 and double 0.5", f32(0.5f), f64(0.5), true},
      {"1.5 and 1", f64(1.5), i64(1), false},
      {"0 and -0.0", i64(0), f64(-0.0), true},
      {"NaN and NaN", f64(kNaN), make(kKRNumberFloatType, kNaN), true},
      {"infinity and infinity", f64(kInf), make(kKRNumberFloat32Type, kInf), true},
      {"NaN and 0", f64(kNaN), i64(0), false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(KREqual(r.a, r.b) != 0, r.equal);
    // Equality must not depend on which operand comes first, and the comparison function must
    // agree with it.
    EXPECT_EQ(KREqual(r.b, r.a) != 0, r.equal);
    EXPECT_EQ(KRNumberCompare(r.a, r.b, nullptr) == kKRCompareEqualTo, r.equal);
    // Equal numbers must share a hash, but unequal ones may collide, so their hashes are not
    // compared.
    if (r.equal) {
      EXPECT_EQ(KRHash(r.a), KRHash(r.b));
    }
  }
}

TEST(KRNumber, CompareOrdersExactly) {
  // Comparing through double would call 2^53+1 equal to 2^53, and INT64_MAX equal to 2^63. NaN has
  // a fixed place below everything else, even -infinity, so that the order is total.
  struct Row {
    const char* what;
    kr::Ref<KRNumberRef> a, b;
    KRComparisonResult expect;
  } rows[] = {
      {"1 < 1.5", i64(1), f64(1.5), kKRCompareLessThan},
      {"-1 > -1.5", i64(-1), f64(-1.5), kKRCompareGreaterThan},
      {"2^53+1 > its rounded double", i64(9007199254740993LL), f64(9007199254740992.0), kKRCompareGreaterThan},
      {"int64 max < 2^63", i64(INT64_MAX), f64(9223372036854775808.0), kKRCompareLessThan},
      {"int64 min > -infinity", i64(INT64_MIN), f64(-kInf), kKRCompareGreaterThan},
      {"NaN below -infinity", f64(kNaN), f64(-kInf), kKRCompareLessThan},
      {"NaN below an integer", f64(kNaN), i64(INT64_MIN), kKRCompareLessThan},
      {"int8 vs int64", make(kKRNumberSInt8Type, -3), i64(2), kKRCompareLessThan},
      {"3 == 3.0", i64(3), f64(3.0), kKRCompareEqualTo},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(KRNumberCompare(r.a, r.b, nullptr), r.expect);
    // Swapping the operands must give the opposite result; negation works because less and greater
    // are each other's negatives and equal is 0.
    EXPECT_EQ(KRNumberCompare(r.b, r.a, nullptr), static_cast<KRComparisonResult>(-r.expect));
  }
}

TEST(KRNumber, DescriptionsShowTheValue) {
  // A float is described with the digits that suit its own precision: 0.1f shows as 0.1, not as
  // the longer number it becomes when widened to double. A whole double shows no fraction.
  struct Row {
    kr::Ref<KRNumberRef> n;
    const char* expect;
  } rows[] = {
      {i64(-42), "-42"},
      {i64(INT64_MIN), "-9223372036854775808"},
      {make(kKRNumberSInt8Type, 7), "7"},
      {f64(1.5), "1.5"},
      {f64(1.0), "1"},
      {f64(0.1), "0.1"},
      {f32(0.1f), "0.1"},
      {f64(1e300), "1e+300"},
      {f64(kNaN), "nan"},
      {f64(-kInf), "-inf"},
  };
  for (const Row& r : rows) EXPECT_EQ(describe(r.n), r.expect);
}

TEST(KRNumber, NullAndBooleansAreSingletons) {
  EXPECT_EQ(describe(kKRNull), "<null>");
  EXPECT_EQ(describe(kKRBooleanTrue), "true");
  EXPECT_EQ(describe(kKRBooleanFalse), "false");
  EXPECT_TRUE(KRBooleanGetValue(kKRBooleanTrue));
  EXPECT_FALSE(KRBooleanGetValue(kKRBooleanFalse));
  EXPECT_FALSE(KREqual(kKRBooleanTrue, kKRBooleanFalse));
  EXPECT_FALSE(KREqual(kKRBooleanTrue, i64(1))) << "a boolean is not a number";
  EXPECT_EQ(KRGetTypeID(kKRNull), KRNullGetTypeID());
  EXPECT_EQ(KRGetTypeID(kKRBooleanTrue), KRBooleanGetTypeID());
  kr::Ref<KRStringRef> name = kr::adopt(KRCopyTypeIDDescription(KRNullGetTypeID()));
  EXPECT_EQ(text(name), "KRNull");

  // More releases than retains must not destroy an immortal object.
  KRIndex before = KRGetRetainCount(kKRBooleanTrue);
  // The releases come first: with ordinary counting, a count that started at 3 or less would reach
  // zero before the retains could restore it.
  for (int i = 0; i < 3; ++i) KRRelease(kKRBooleanTrue);
  for (int i = 0; i < 3; ++i) KRRetain(kKRBooleanTrue);
  EXPECT_EQ(KRGetRetainCount(kKRBooleanTrue), before);
  EXPECT_TRUE(KRBooleanGetValue(kKRBooleanTrue));
}

TEST(KRNumberDeathTest, WrongTypeIsAProgrammingError) {
  // The null singleton is a real object of another type, so the call reaches the type check
  // instead of failing on a bad pointer. Each statement runs in a child process, and the text is
  // matched against what that prints to standard error.
  EXPECT_DEATH(KRNumberGetType(reinterpret_cast<KRNumberRef>(kKRNull)), "KRNumberGetType: not a number");
  EXPECT_DEATH(KRBooleanGetValue(reinterpret_cast<KRBooleanRef>(kKRNull)), "not a boolean");
}

}  // namespace

// Unsigned 64-bit values above INT64_MAX live in the 128-bit kind and compare,
// hash and convert by value like every other number.
TEST(KRNumber, UnsignedValuesAboveTheSignedRange) {
  // 2^63 is the first value that no longer fits a signed 64-bit integer, and 2^64-1 is the last
  // that fits an unsigned one.
  const uint64_t kTop = UINT64_MAX, kHalf = uint64_t{1} << 63;
  kr::Ref<KRNumberRef> top = kr::adopt(_KRNumberCreateWithUInt64(nullptr, kTop));
  kr::Ref<KRNumberRef> half = kr::adopt(_KRNumberCreateWithUInt64(nullptr, kHalf));
  kr::Ref<KRNumberRef> small = kr::adopt(_KRNumberCreateWithUInt64(nullptr, 7));
  EXPECT_EQ(KRNumberGetType(top), kKRNumberSInt128Type);
  EXPECT_EQ(KRNumberGetByteSize(top), 16);
  EXPECT_EQ(KRNumberGetType(small), kKRNumberSInt64Type) << "values that fit stay signed 64-bit";

  uint64_t u = 0;
  EXPECT_TRUE(_KRNumberGetUInt64Value(top, &u));
  EXPECT_EQ(u, kTop);
  // The unsigned reading succeeds only for whole numbers from 0 to 2^64-1, whatever the kind: -1
  // and 1.5 are refused, while the double 2^63 is taken.
  EXPECT_FALSE(_KRNumberGetUInt64Value(i64(-1), &u));
  EXPECT_TRUE(_KRNumberGetUInt64Value(f64(9223372036854775808.0), &u));
  EXPECT_EQ(u, kHalf);
  EXPECT_FALSE(_KRNumberGetUInt64Value(f64(1.5), &u));

  // Order and equality across kinds.
  EXPECT_EQ(KRNumberCompare(half, i64(INT64_MAX), nullptr), kKRCompareGreaterThan);
  EXPECT_EQ(KRNumberCompare(i64(-1), half, nullptr), kKRCompareLessThan);
  EXPECT_EQ(KRNumberCompare(half, top, nullptr), kKRCompareLessThan);
  EXPECT_TRUE(KREqual(half, f64(9223372036854775808.0)));
  EXPECT_EQ(KRHash(half), KRHash(f64(9223372036854775808.0))) << "equal numbers hash alike";
  // 2^64-1 turned into a double rounds up to 2^64, so a comparison made in double would call these
  // two equal.
  EXPECT_FALSE(KREqual(top, f64(18446744073709551616.0))) << "2^64 is above every 64-bit value";
  EXPECT_EQ(KRNumberCompare(top, f64(18446744073709551616.0), nullptr), kKRCompareLessThan);

  // Conversions report loss; the 128-bit form holds every value exactly.
  int64_t i = 0;
  // 2^64-1 has all of its 64 bits set, which read as a signed integer is -1. The value is stored
  // although the call reports the loss.
  EXPECT_FALSE(KRNumberGetValue(top, kKRNumberSInt64Type, &i));
  EXPECT_EQ(i, -1) << "wraps as C does";
  double d = 0;
  // 2^63 is a power of two and so exact as a double, while 2^64-1 would need 64 significant bits
  // where a double has 53.
  EXPECT_TRUE(KRNumberGetValue(half, kKRNumberFloat64Type, &d));
  EXPECT_EQ(d, 9223372036854775808.0);
  EXPECT_FALSE(KRNumberGetValue(top, kKRNumberFloat64Type, &d)) << "2^64-1 rounds as a double";
  __int128 wide = 0;
  EXPECT_TRUE(KRNumberGetValue(top, kKRNumberSInt128Type, &wide));
  EXPECT_TRUE(wide == static_cast<__int128>(kTop));
  // A negative number can be read out in 128 bits, although a number of that kind cannot be
  // created from one, as the checks further down show.
  EXPECT_TRUE(KRNumberGetValue(i64(-5), kKRNumberSInt128Type, &wide));
  EXPECT_TRUE(wide == -5);

  // Creating the kind directly takes the native 128-bit integer.
  __int128 in = static_cast<__int128>(kTop);
  // A number made directly in the 128-bit kind must equal the one made from the unsigned value.
  kr::Ref<KRNumberRef> made = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt128Type, &in));
  ASSERT_TRUE(made);
  EXPECT_TRUE(KREqual(made, top));
  in = -1;
  EXPECT_EQ(KRNumberCreate(nullptr, kKRNumberSInt128Type, &in), nullptr) << "only 0 to 2^64-1";
  in = static_cast<__int128>(kTop) + 1;
  // 2^64 would fit the 128-bit integer but lies one above the largest unsigned value, so it is
  // refused like -1.
  EXPECT_EQ(KRNumberCreate(nullptr, kKRNumberSInt128Type, &in), nullptr);

  EXPECT_EQ(describe(top), "18446744073709551615");
}
