// Points in time: seconds since 1 January 2001 00:00:00 UTC.
#include "Kelvane/KRDate.h"

#include "KRValueSupport.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace kr {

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
    if (!std::isfinite(at_) || std::fabs(at_) > 1e16) {
      std::snprintf(buf, sizeof buf, "%.17g seconds since 2001-01-01", at_);
      return stringWithText(buf);
    }
    auto secs = static_cast<int64_t>(std::floor(at_)) + 978307200;  // since 1970
    int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
    int64_t sod = secs - days * 86400;
    // Civil date from days since 1970-01-01 (proleptic Gregorian calendar).
    int64_t z = days + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t day = doy - (153 * mp + 2) / 5 + 1;
    int64_t month = mp < 10 ? mp + 3 : mp - 9;
    int64_t year = yoe + era * 400 + (month <= 2);
    std::snprintf(buf, sizeof buf, "%04" PRId64 "-%02" PRId64 "-%02" PRId64 " %02" PRId64 ":%02" PRId64
                  ":%02" PRId64 " +0000",
                  year, month, day, sod / 3600, sod / 60 % 60, sod % 60);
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

const KRTimeInterval kKRAbsoluteTimeIntervalSince1970 = 978307200.0;
const KRTimeInterval kKRAbsoluteTimeIntervalSince1904 = 3061152000.0;

KRAbsoluteTime KRAbsoluteTimeGetCurrent(void) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (static_cast<double>(ts.tv_sec) - kKRAbsoluteTimeIntervalSince1970) + ts.tv_nsec * 1e-9;
}

KRTypeID KRDateGetTypeID(void) { return kr::Date::staticTypeID(); }

KRDateRef KRDateCreate(KRAllocatorRef, KRAbsoluteTime at) { return new kr::Date(at); }

KRAbsoluteTime KRDateGetAbsoluteTime(KRDateRef theDate) { return date(theDate)->absoluteTime(); }

KRTimeInterval KRDateGetTimeIntervalSinceDate(KRDateRef theDate, KRDateRef otherDate) {
  return date(theDate)->absoluteTime() - date(otherDate)->absoluteTime();
}

KRComparisonResult KRDateCompare(KRDateRef theDate, KRDateRef otherDate, void*) {
  double a = date(theDate)->absoluteTime(), b = date(otherDate)->absoluteTime();
  return a < b ? kKRCompareLessThan : a > b ? kKRCompareGreaterThan : kKRCompareEqualTo;
}
