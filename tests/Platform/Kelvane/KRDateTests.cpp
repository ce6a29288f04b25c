/*
 * Checks date objects, which hold a count of seconds from 2001-01-01 00:00:00 UTC, negative for
 * earlier times. One test covers reading, ordering, equality and the epoch constants, the other
 * the text form.
 */
#include "ValueTestSupport.h"

#include <cmath>
#include <ctime>
#include <limits>

namespace {

using kvtest::describe;

kr::Ref<KRDateRef> date(KRAbsoluteTime t) { return kr::adopt(KRDateCreate(nullptr, t)); }

TEST(KRDate, TimesAndComparison) {
  auto a = date(100.25), b = date(-50);
  EXPECT_EQ(KRGetTypeID(a), KRDateGetTypeID());
  EXPECT_EQ(KRDateGetAbsoluteTime(a), 100.25);
  EXPECT_EQ(KRDateGetTimeIntervalSinceDate(a, b), 150.25);
  EXPECT_EQ(KRDateCompare(a, b, nullptr), kKRCompareGreaterThan);
  EXPECT_EQ(KRDateCompare(b, a, nullptr), kKRCompareLessThan);
  EXPECT_EQ(KRDateCompare(a, date(100.25), nullptr), kKRCompareEqualTo);
  EXPECT_TRUE(KREqual(a, date(100.25)));
  EXPECT_EQ(KRHash(a), KRHash(date(100.25)));
  EXPECT_FALSE(KREqual(a, date(100.5)));
  // NaN differs from itself under ==, yet two date objects holding it must be equal.
  double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(KREqual(date(nan), date(nan)));

  double unixNow = double(std::time(nullptr));
  // std::time drops the fraction and the clock runs on between the two reads, hence the tolerance.
  EXPECT_NEAR(KRAbsoluteTimeGetCurrent() + kKRAbsoluteTimeIntervalSince1970, unixNow, 2.0);
  EXPECT_EQ(kKRAbsoluteTimeIntervalSince1970, 978307200.0);
  EXPECT_EQ(kKRAbsoluteTimeIntervalSince1904, 3061152000.0);
}

// Fractions round down, not towards zero: 0.999 stays in second 0, while -0.5 falls in the last
// second of 2000. Infinity has no calendar date and prints as a plain number.
TEST(KRDate, DescriptionIsTheTimeInUTC) {
  struct Row {
    KRAbsoluteTime t;
    const char* expect;
  } rows[] = {
      {0, "2001-01-01 00:00:00 +0000"},
      {0.999, "2001-01-01 00:00:00 +0000"},
      {-0.5, "2000-12-31 23:59:59 +0000"},
      {-978307200, "1970-01-01 00:00:00 +0000"},
      {730902896, "2024-02-29 12:34:56 +0000"},
      {3129235200.0, "2100-03-01 00:00:00 +0000"},
      {-12649219201.0, "1600-02-29 23:59:59 +0000"},
      {std::numeric_limits<double>::infinity(), "inf seconds since 2001-01-01"},
  };
  for (const Row& r : rows) EXPECT_EQ(describe(date(r.t)), r.expect) << r.t;
}

}  // namespace
