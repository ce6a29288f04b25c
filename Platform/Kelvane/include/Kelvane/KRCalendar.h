// KRCalendar.h — the proleptic Gregorian calendar in UTC: civil dates and
// times to and from counts of days and seconds since 1 January 1970, and the
// distance from there to the platform's reference date, 1 January 2001
// (absolute times, KRDate.h, count seconds from it).
//
// The conversions are exact for every day count whose year fits in 64 bits
// (no leap seconds: every day has 86,400 seconds). They are constant
// expressions, allocate nothing and keep no state.
#pragma once

#include "Kelvane/KRBase.h"

#include <cstdint>

namespace kr {

inline constexpr int64_t kSecondsPerDay = 86400;
// 1970-01-01 to 2001-01-01: 31 years, 8 of them leap years.
inline constexpr int64_t kDaysFrom1970To2001 = 31 * 365 + 8;
inline constexpr int64_t kSecondsFrom1970To2001 = kDaysFrom1970To2001 * kSecondsPerDay;  // 978307200

struct CivilDate {
  int64_t year;
  unsigned month;  // 1 to 12
  unsigned day;    // 1 to 31
};

struct CivilTime {
  CivilDate date;
  unsigned hour;    // 0 to 23
  unsigned minute;  // 0 to 59
  unsigned second;  // 0 to 59
};

constexpr bool isLeapYear(int64_t year) noexcept { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The days of a month (1 to 12) of the year.
constexpr unsigned daysInMonth(int64_t year, unsigned month) noexcept {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return kDays[month - 1] + (month == 2 && isLeapYear(year));
}

// Days since 1970-01-01 of a civil date (month 1 to 12, day 1 to 31).
constexpr int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) noexcept {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);         // year of the era, 0 to 399
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;  // day of the year from 1 March
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;     // day of the era, 0 to 146096
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The civil date of a count of days since 1970-01-01.
constexpr CivilDate civilFromDays(int64_t z) noexcept {
  z += 719468;  // days since 0000-03-01
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned m = mp + (mp < 10 ? 3 : -9);
  return {static_cast<int64_t>(yoe) + era * 400 + (m <= 2), m, doy - (153 * mp + 2) / 5 + 1};
}

// The civil time of a count of seconds since 1970-01-01T00:00:00Z.
constexpr CivilTime civilFromSeconds(int64_t seconds) noexcept {
  int64_t days = seconds / kSecondsPerDay;
  int64_t rest = seconds % kSecondsPerDay;
  if (rest < 0) {
    days -= 1;
    rest += kSecondsPerDay;
  }
  const auto s = static_cast<unsigned>(rest);
  return {civilFromDays(days), s / 3600, s / 60 % 60, s % 60};
}

// Seconds since 1970-01-01T00:00:00Z of a civil time.
constexpr int64_t secondsFromCivil(const CivilTime& t) noexcept {
  return daysFromCivil(t.date.year, t.date.month, t.date.day) * kSecondsPerDay + t.hour * 3600 + t.minute * 60 +
         t.second;
}

// The absolute time of a time since 1970 in seconds and nanoseconds (a
// timespec's or a statx timestamp's fields).
constexpr KRAbsoluteTime absoluteTimeFromUnix(int64_t seconds, int64_t nanoseconds) noexcept {
  return static_cast<double>(seconds) - static_cast<double>(kSecondsFrom1970To2001) +
         static_cast<double>(nanoseconds) * 1e-9;
}

static_assert(daysFromCivil(2001, 1, 1) == kDaysFrom1970To2001);

}  // namespace kr
