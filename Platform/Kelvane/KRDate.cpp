// Points in time: seconds since 1 January 2001 00:00:00 UTC.
#include "Kelvane/KRDate.h"

#include "KRValueSupport.h"
#include "Kelvane/KRCalendar.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace kr {

// Wraps a number of seconds in an immutable object that can be compared, hashed and printed. The
// public functions unwrap their arguments through one checking helper and then do plain arithmetic
// on the doubles. Equality, hash and description all derive from the one stored time, which is set
// at construction and has no setter, so a date can be shared freely.
class Date final : public Object {
 public:
  static KRTypeID staticTypeID() {
    static KRTypeID id = registerBuiltinClass("KRDate");
    return id;
  }
  explicit Date(KRAbsoluteTime at) : Object(staticTypeID()), at_(at) {}
  KRAbsoluteTime absoluteTime() const noexcept { return at_; }

  bool equals(const Object& other) const noexcept override {
    return doublesEqual(at_, static_cast<const Date&>(other).at_);
  }
  KRHashCode hash() const noexcept override { return hashDouble(at_); }
  // "2001-01-01 00:00:00 +0000" (UTC, whole seconds rounded down); a time too
  // far out for the calendar shows as its number of seconds.
  KRStringRef copyDescription() const override {
    char buf[80];
    // Keeps the conversion to int64_t below defined, which it would not be for NaN, infinities or
    // huge values.
    if (!std::isfinite(at_) || std::fabs(at_) > 1e16) {
      std::snprintf(buf, sizeof buf, "%.17g seconds since 2001-01-01", at_);
      return stringWithText(buf);
    }
    // floor matters before 2001: -0.5 becomes -1 and shows as 2000-12-31 23:59:59, where a plain
    // cast would give midnight.
    const CivilTime t = civilFromSeconds(static_cast<int64_t>(std::floor(at_)) + kSecondsFrom1970To2001);
    std::snprintf(buf, sizeof buf, "%04" PRId64 "-%02u-%02u %02u:%02u:%02u +0000", t.date.year, t.date.month,
                  t.date.day, t.hour, t.minute, t.second);
    return stringWithText(buf);
  }

 private:
  KRAbsoluteTime at_;
};

}  // namespace kr

namespace {

const kr::Date* date(KRDateRef d, const char* caller = __builtin_FUNCTION()) {
  const auto* p = kr::as<kr::Date>(d);
  if (!p) kr::programmingError(caller, "not a date");
  return p;
}

}  // namespace

const KRTimeInterval kKRAbsoluteTimeIntervalSince1970 = static_cast<double>(kr::kSecondsFrom1970To2001);
// 35,430 days of 86,400 seconds lie between the starts of 1904 and 2001.
const KRTimeInterval kKRAbsoluteTimeIntervalSince1904 = 3061152000.0;

// Reads the wall clock, which can jump when the system time is set, so differences between two
// calls need not match elapsed time.
KRAbsoluteTime KRAbsoluteTimeGetCurrent(void) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return kr::absoluteTimeFromUnix(ts.tv_sec, ts.tv_nsec);
}

KRTypeID KRDateGetTypeID(void) { return kr::Date::staticTypeID(); }

KRDateRef KRDateCreate(KRAllocatorRef, KRAbsoluteTime at) { return new kr::Date(at); }

KRAbsoluteTime KRDateGetAbsoluteTime(KRDateRef theDate) { return date(theDate)->absoluteTime(); }

// Positive when theDate is the later of the two.
KRTimeInterval KRDateGetTimeIntervalSinceDate(KRDateRef theDate, KRDateRef otherDate) {
  return date(theDate)->absoluteTime() - date(otherDate)->absoluteTime();
}

KRComparisonResult KRDateCompare(KRDateRef theDate, KRDateRef otherDate, void*) {
  double a = date(theDate)->absoluteTime(), b = date(otherDate)->absoluteTime();
  return a < b ? kKRCompareLessThan : a > b ? kKRCompareGreaterThan : kKRCompareEqualTo;
}
