// The civil calendar: known dates, leap years, both directions of the
// conversion across eras and times before 1970.
#include "Kelvane/KRCalendar.h"

#include <gtest/gtest.h>

namespace {

// Each row is checked in both directions, so an error that cancels out in a round trip still shows
// against the fixed day count. Years are numbered with a year 0: -1-12-31 is day -719529 and
// 0-01-01 is the day after, -719528. Year 0 is a leap year, so its March 1 comes 31 + 29 = 60 days
// later, at -719468.
TEST(KRCalendar, KnownDatesAndLeapYears) {
  struct Case {
    int64_t year;
    unsigned month, day;
    int64_t days;  // since 1970-01-01
  } cases[] = {
      {1970, 1, 1, 0},        {1969, 12, 31, -1},      {2001, 1, 1, 11323},      {2000, 2, 29, 11016},
      {2000, 3, 1, 11017},    {1900, 3, 1, -25508},    {1600, 2, 29, -135081},   {0, 1, 1, -719528},
      {0, 3, 1, -719468},     {-1, 12, 31, -719529},   {9999, 12, 31, 2932896},  {2038, 1, 19, 24855},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kr::daysFromCivil(c.year, c.month, c.day), c.days) << c.year << "-" << c.month << "-" << c.day;
    kr::CivilDate d = kr::civilFromDays(c.days);
    EXPECT_EQ(d.year, c.year) << c.days;
    EXPECT_EQ(d.month, c.month) << c.days;
    EXPECT_EQ(d.day, c.day) << c.days;
  }
  // Day 11323 of the table times 86400 seconds.
  EXPECT_EQ(kr::kSecondsFrom1970To2001, 978307200);
  const struct {
    int64_t year;
    unsigned february;
  } years[] = {{2000, 29}, {1900, 28}, {2024, 29}, {2023, 28}, {1600, 29}, {0, 29}, {-4, 29}, {-100, 28}};
  // A century year is a leap year only when 400 divides it, and the rule runs on below zero: -4
  // has 29 days in February, -100 has 28.
  for (auto y : years) EXPECT_EQ(kr::daysInMonth(y.year, 2), y.february) << y.year;
  EXPECT_EQ(kr::daysInMonth(2023, 12), 31u);
  EXPECT_EQ(kr::daysInMonth(2023, 4), 30u);
}

// Every day of a stretch across 1 BC to AD 2400 converts back to itself, and
// the next day is the next date of the calendar.
TEST(KRCalendar, DaysAndDatesConvertBothWaysDayByDay) {
  // Starts one day before the loop, so that the first date also has a predecessor to follow.
  kr::CivilDate previous = kr::civilFromDays(kr::daysFromCivil(-1, 1, 1) - 1);
  for (int64_t z = kr::daysFromCivil(-1, 1, 1); z <= kr::daysFromCivil(2400, 12, 31); ++z) {
    kr::CivilDate d = kr::civilFromDays(z);
    // ASSERT stops at the first bad day; EXPECT could report hundreds of thousands of them.
    ASSERT_EQ(kr::daysFromCivil(d.year, d.month, d.day), z);
    bool nextDay = d.year == previous.year && d.month == previous.month && d.day == previous.day + 1;
    // Day 1 may only follow the last day of the month before, and the year may only change from
    // December to January.
    bool nextMonth = d.day == 1 && previous.day == kr::daysInMonth(previous.year, previous.month) &&
                     ((d.year == previous.year && d.month == previous.month + 1) ||
                      (d.year == previous.year + 1 && d.month == 1 && previous.month == 12));
    ASSERT_TRUE(nextDay || nextMonth) << d.year << "-" << d.month << "-" << d.day;
    previous = d;
  }
}

// Seconds before 1970 round down to their day: -1 is the last second of day -1, not a negative
// time in day 0, while -86400 is exactly that day's midnight.
TEST(KRCalendar, SecondsSplitIntoDaysAndTimesOfDayAlsoBefore1970) {
  struct Case {
    int64_t seconds;
    kr::CivilTime time;
  } cases[] = {
      {0, {{1970, 1, 1}, 0, 0, 0}},
      {-1, {{1969, 12, 31}, 23, 59, 59}},
      {-86400, {{1969, 12, 31}, 0, 0, 0}},
      {-86401, {{1969, 12, 30}, 23, 59, 59}},
      {978307200, {{2001, 1, 1}, 0, 0, 0}},
      {951868799, {{2000, 2, 29}, 23, 59, 59}},
      {2147483647, {{2038, 1, 19}, 3, 14, 7}},
  };
  for (const Case& c : cases) {
    kr::CivilTime t = kr::civilFromSeconds(c.seconds);
    EXPECT_EQ(t.date.year, c.time.date.year) << c.seconds;
    EXPECT_EQ(t.date.month, c.time.date.month) << c.seconds;
    EXPECT_EQ(t.date.day, c.time.date.day) << c.seconds;
    EXPECT_EQ(t.hour, c.time.hour) << c.seconds;
    EXPECT_EQ(t.minute, c.time.minute) << c.seconds;
    EXPECT_EQ(t.second, c.time.second) << c.seconds;
    EXPECT_EQ(kr::secondsFromCivil(c.time), c.seconds);
  }
  // The second argument is in nanoseconds, so 500000000 adds half a second; the result counts from
  // 2001, which makes 1970 negative.
  EXPECT_DOUBLE_EQ(kr::absoluteTimeFromUnix(978307200, 500000000), 0.5);
  EXPECT_DOUBLE_EQ(kr::absoluteTimeFromUnix(0, 0), -978307200.0);
}

}  // namespace
