// The null object, booleans and numbers.
#include "Kelvane/KRNumber.h"

#include "KRValueSupport.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace kr {

// The one null object; it lives for the whole process.
class Null final : public Object {
 public:
  // The class is registered on the first call and the ID kept in a function-local static, so a
  // constructor that runs during static initialization already gets a registered ID.
  static KRTypeID staticTypeID() {
    static KRTypeID id = registerBuiltinClass("KRNull");
    return id;
  }
  Null() : Object(staticTypeID()) {}
  KRHashCode hash() const noexcept override { return 0x6e756c6cu; }
  KRStringRef copyDescription() const override { return stringWithText("<null>"); }

 protected:
  // Empty because the object must outlive every release; kKRNull keeps pointing to it.
  void destroy() const noexcept override {}
};

// The two booleans; they live for the whole process.
class Boolean final : public Object {
 public:
  static KRTypeID staticTypeID() {
    static KRTypeID id = registerBuiltinClass("KRBoolean");
    return id;
  }
  explicit Boolean(bool value) : Object(staticTypeID()), value_(value) {}
  bool value() const noexcept { return value_; }
  KRHashCode hash() const noexcept override { return value_ ? 1 : 0; }
  KRStringRef copyDescription() const override { return stringWithText(value_ ? "true" : "false"); }

 protected:
  void destroy() const noexcept override {}

 private:
  bool value_;
};

// A number keeps its kind and its value: a signed 64-bit integer for the
// integer kinds, an unsigned 64-bit integer for the 128-bit kind, a 64-bit
// float for the float kinds (a 32-bit float converts to it exactly).
class Number final : public Object {
 public:
  static KRTypeID staticTypeID() {
    static KRTypeID id = registerBuiltinClass("KRNumber");
    return id;
  }
  // Each constructor fills one union member, and later reads choose the member by the kind alone,
  // so a caller must not pair an integer kind with a double or a float kind with an integer.
  Number(KRNumberType kind, int64_t v) : Object(staticTypeID()), kind_(kind) { signed_ = v; }
  Number(KRNumberType kind, double v) : Object(staticTypeID()), kind_(kind) { double_ = v; }
  explicit Number(uint64_t v) : Object(staticTypeID()), kind_(kKRNumberSInt128Type) { unsigned_ = v; }

  KRNumberType kind() const noexcept { return kind_; }
  bool isFloat() const noexcept { return kindIsFloat(kind_); }
  bool isUnsigned() const noexcept { return kind_ == kKRNumberSInt128Type; }
  int64_t intValue() const noexcept { return signed_; }
  uint64_t unsignedValue() const noexcept { return unsigned_; }
  double doubleValue() const noexcept { return double_; }

  static bool kindIsFloat(KRNumberType k) noexcept {
    return k == kKRNumberFloat32Type || k == kKRNumberFloat64Type || k == kKRNumberFloatType ||
           k == kKRNumberDoubleType || k == kKRNumberPXFloatType;
  }
  // Bytes of the C type of a kind; 0 for an unknown kind.
  static KRIndex kindSize(KRNumberType k) noexcept {
    switch (k) {
      case kKRNumberSInt8Type:
      case kKRNumberCharType: return 1;
      case kKRNumberSInt16Type:
      case kKRNumberShortType: return 2;
      case kKRNumberSInt32Type:
      case kKRNumberIntType:
      case kKRNumberFloat32Type:
      case kKRNumberFloatType: return 4;
      case kKRNumberSInt64Type:
      case kKRNumberLongType:
      case kKRNumberLongLongType:
      case kKRNumberKRIndexType:
      case kKRNumberRZIntegerType:
      case kKRNumberFloat64Type:
      case kKRNumberDoubleType:
      case kKRNumberPXFloatType: return 8;
      case kKRNumberSInt128Type: return 16;
      default: return 0;
    }
  }

  int compare(const Number& o) const noexcept {
    if (!isFloat() && !o.isFloat()) return compareIntegers(*this, o);
    if (isFloat() && o.isFloat()) return compareDoubles(double_, o.double_);
    // compareWithDouble puts the integer on the left, so the result is negated when this number is
    // the float: for 2.5 against 3, comparing 3 with 2.5 gives 1, and the answer is -1.
    return isFloat() ? -o.compareWithDouble(double_) : compareWithDouble(o.double_);
  }
  bool equals(const Object& other) const noexcept override {
    // The cast is unchecked, so other must already be known to be a Number. Kinds play no part: an
    // 8-bit 1 equals a double 1.0, so hash must agree across kinds.
    return compare(static_cast<const Number&>(other)) == 0;
  }
  KRHashCode hash() const noexcept override {
    if (isFloat()) return hashDouble(double_);
    if (!isUnsigned() || unsigned_ <= static_cast<uint64_t>(INT64_MAX)) return hashInteger(signed_);
    // Above INT64_MAX only a double can be equal, and only when it converts
    // exactly: hash as that double so that equal numbers hash alike.
    auto d = static_cast<double>(unsigned_);
    // The bound comes first because UINT64_MAX rounds up to 2^64, which cannot be cast back. 2^63
    // passes both tests and hashes as a double; 2^63 + 1 rounds to 2^63, fails the second and
    // takes the integer hash below.
    if (d < 18446744073709551616.0 && static_cast<uint64_t>(d) == unsigned_) return hashDouble(d);
    return hashInteger(static_cast<int64_t>(unsigned_ ^ 0x5bd1e9955bd1e995ull));
  }
  KRStringRef copyDescription() const override {
    char buf[64];
    std::to_chars_result r;
    if (isUnsigned())
      r = std::to_chars(buf, buf + sizeof buf, unsigned_);
    else if (!isFloat())
      r = std::to_chars(buf, buf + sizeof buf, signed_);
    else if (kindSize(kind_) == 4)
      r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(double_));
    else
      r = std::to_chars(buf, buf + sizeof buf, double_);
    // to_chars writes no terminating zero, so the text ends at r.ptr. A 32-bit kind is printed as
    // a float above because 0.1f held as a double would print as 0.10000000149011612.
    return stringWithText(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
  }

 private:
  // Integers of any kind by value: a negative signed value is below every
  // unsigned one, otherwise both compare as unsigned 64-bit values.
  static int compareIntegers(const Number& a, const Number& b) noexcept {
    // The signs are settled before the bits are compared: -1 and UINT64_MAX have the same 64 bits
    // and would otherwise look equal.
    bool an = !a.isUnsigned() && a.signed_ < 0, bn = !b.isUnsigned() && b.signed_ < 0;
    if (an != bn) return an ? -1 : 1;
    if (an) return a.signed_ < b.signed_ ? -1 : a.signed_ > b.signed_;
    uint64_t x = a.unsigned_, y = b.unsigned_;  // the same bits as the non-negative signed values
    return x < y ? -1 : x > y;
  }
  int compareWithDouble(double d) const noexcept {
    return isUnsigned() ? compareUnsignedDouble(unsigned_, d) : compareIntDouble(signed_, d);
  }
  static int compareUnsignedDouble(uint64_t u, double d) noexcept {
    if (d != d) return 1;
    // The range tests come before the cast, since casting a double outside the range of uint64_t
    // is undefined.
    if (d >= 18446744073709551616.0) return -1;
    if (d < 0) return 1;
    auto tu = static_cast<uint64_t>(d);  // truncates toward zero
    auto t = static_cast<double>(tu);    // exact: the truncation of a double
    if (u != tu) return u < tu ? -1 : 1;
    return d > t ? -1 : d < t ? 1 : 0;
  }
  // NaN sorts below every other value and equals NaN.
  static int compareDoubles(double a, double b) noexcept {
    bool an = a != a, bn = b != b;
    if (an || bn) return an && bn ? 0 : an ? -1 : 1;
    return a < b ? -1 : a > b;
  }
  // An exact comparison of an integer with a double (no rounding of either).
  static int compareIntDouble(int64_t i, double d) noexcept {
    if (d != d) return 1;
    if (d >= 9223372036854775808.0) return -1;
    if (d < -9223372036854775808.0) return 1;
    auto ti = static_cast<int64_t>(d);  // truncates toward zero
    auto t = static_cast<double>(ti);   // exact: the truncation of a double
    // 2^53 + 1 against the double 2^53 gives 1 here; converting the integer to double would round
    // it to 2^53 and make them equal.
    if (i != ti) return i < ti ? -1 : 1;
    // Here the whole parts are equal, so the fraction decides: 5 against 5.5 gives -1, and -5
    // against -5.5 gives 1.
    return d > t ? -1 : d < t ? 1 : 0;
  }

  KRNumberType kind_;
  union {
    int64_t signed_;
    uint64_t unsigned_;
    double double_;
  };
};

}  // namespace kr

namespace {

using kr::Number;

// Stores v in the width of T even when it does not fit, and returns whether it survived: 300 as
// int8_t stores 44 and returns false. memcpy lets out have any alignment.
template <class T>
bool storeInt(int64_t v, void* out) {
  T t = static_cast<T>(v);  // wraps to the narrower width
  std::memcpy(out, &t, sizeof t);
  return static_cast<int64_t>(t) == v;
}

// Unlike storeInt this clamps instead of wrapping: for int8_t, 300.0 stores 127 and -300.0 stores
// -128, both inexact. NaN stores 0, and 2.5 stores 2 and returns false.
template <class T>
bool storeIntFromDouble(double d, void* out) {
  // For int64_t the maximum already rounds up to 2^63 and adding 1.0 leaves it there; for int8_t
  // the limit is 128.
  constexpr double limit = static_cast<double>(std::numeric_limits<T>::max()) + 1.0;  // 2^(bits-1), exact
  T t;
  bool exact = false;
  if (d != d)
    t = 0;
  else if (d >= limit)
    t = std::numeric_limits<T>::max();
  else if (d < -limit)
    t = std::numeric_limits<T>::min();
  else {
    t = static_cast<T>(d);  // truncates toward zero
    exact = static_cast<double>(t) == d;
  }
  std::memcpy(out, &t, sizeof t);
  return exact;
}

// The rounded value is stored either way: 16777217 as a float becomes 16777216 and returns false.
// INT64_MAX rounds to 2^63, so the range test must precede the cast back.
template <class F>
bool storeFloatFromInt(int64_t v, void* out) {
  F f = static_cast<F>(v);
  std::memcpy(out, &f, sizeof f);
  // 2^63 is the first value above the range; below it the round trip is exact.
  return f < static_cast<F>(9223372036854775808.0) && static_cast<int64_t>(f) == v;
}

// A finite value beyond FLT_MAX is turned into an infinity by hand, because casting a double
// outside the range of float is undefined; infinities and NaN go through the plain cast.
bool storeFloatFromDouble(double d, void* out) {
  float f;
  if (std::isfinite(d) && std::fabs(d) > static_cast<double>(FLT_MAX))
    f = std::copysign(std::numeric_limits<float>::infinity(), static_cast<float>(d > 0 ? 1 : -1));
  else
    f = static_cast<float>(d);
  std::memcpy(out, &f, sizeof f);
  return kr::doublesEqual(static_cast<double>(f), d);
}

// The number behind a handle; anything else is a programming error of the
// calling function.
const Number* number(KRNumberRef n, const char* caller = __builtin_FUNCTION()) {
  const Number* num = kr::as<Number>(n);
  // The default argument is evaluated at the call site, so caller names the public function.
  // Callers use the result without a null test, so a wrong handle must not get past this line.
  if (!num) kr::programmingError(caller, "not a number");
  return num;
}

}  // namespace

// Built during dynamic initialization, so static initializers in other source files cannot rely on
// them being set yet.
const KRNullRef kKRNull = new kr::Null;
const KRBooleanRef kKRBooleanTrue = new kr::Boolean(true);
const KRBooleanRef kKRBooleanFalse = new kr::Boolean(false);

KRTypeID KRNullGetTypeID(void) { return kr::Null::staticTypeID(); }
KRTypeID KRBooleanGetTypeID(void) { return kr::Boolean::staticTypeID(); }

Boolean KRBooleanGetValue(KRBooleanRef boolean) {
  const auto* b = kr::as<kr::Boolean>(boolean);
  KR_REQUIRE(b, "not a boolean");
  return b->value() ? TRUE : FALSE;
}

KRTypeID KRNumberGetTypeID(void) { return Number::staticTypeID(); }

// Copies the value out of valuePtr and keeps theType as the number's kind, so KRNumberGetType
// gives back exactly the kind asked for. Returns null for a null pointer, an unknown kind or a
// 128-bit value out of range.
KRNumberRef KRNumberCreate(KRAllocatorRef, KRNumberType theType, const void* valuePtr) {
  if (!valuePtr) return nullptr;
  switch (theType) {
    case kKRNumberSInt8Type:
    case kKRNumberCharType: {
      int8_t v;
      std::memcpy(&v, valuePtr, sizeof v);
      // The int64_t picks the integer constructor; a bare int8_t converts equally well to int64_t
      // and double, and the call would be ambiguous.
      return new Number(theType, int64_t{v});
    }
    case kKRNumberSInt16Type:
    case kKRNumberShortType: {
      int16_t v;
      std::memcpy(&v, valuePtr, sizeof v);
      return new Number(theType, int64_t{v});
    }
    case kKRNumberSInt32Type:
    case kKRNumberIntType: {
      int32_t v;
      std::memcpy(&v, valuePtr, sizeof v);
      return new Number(theType, int64_t{v});
    }
    case kKRNumberSInt64Type:
    case kKRNumberLongType:
    case kKRNumberLongLongType:
    case kKRNumberKRIndexType:
    case kKRNumberRZIntegerType: {
      int64_t v;
      std::memcpy(&v, valuePtr, sizeof v);
      return new Number(theType, v);
    }
    case kKRNumberFloat32Type:
    case kKRNumberFloatType: {
      float v;
      std::memcpy(&v, valuePtr, sizeof v);
      return new Number(theType, static_cast<double>(v));
    }
    case kKRNumberFloat64Type:
    case kKRNumberDoubleType:
    case kKRNumberPXFloatType: {
      double v;
      std::memcpy(&v, valuePtr, sizeof v);
      return new Number(theType, v);
    }
    case kKRNumberSInt128Type: {
      __int128 v;
      std::memcpy(&v, valuePtr, sizeof v);
      // This kind holds only 0 to UINT64_MAX, so -1 and 2^64 both give null.
      if (v < 0 || v > static_cast<__int128>(UINT64_MAX)) return nullptr;
      return new Number(static_cast<uint64_t>(v));
    }
    default: return nullptr;
  }
}

KRNumberRef _KRNumberCreateWithUInt64(KRAllocatorRef, uint64_t value) {
  if (value <= static_cast<uint64_t>(INT64_MAX)) return new Number(kKRNumberSInt64Type, static_cast<int64_t>(value));
  return new Number(value);
}

// Gives the value only when it is exact: 3.0 gives 3, while 3.5 and -1 return FALSE. On FALSE
// *value is left untouched, unlike KRNumberGetValue, which also stores inexact results.
Boolean _KRNumberGetUInt64Value(KRNumberRef n, uint64_t* value) {
  const Number* num = number(n);
  if (!value) return FALSE;
  if (num->isUnsigned()) {
    *value = num->unsignedValue();
    return TRUE;
  }
  if (!num->isFloat()) {
    if (num->intValue() < 0) return FALSE;
    *value = static_cast<uint64_t>(num->intValue());
    return TRUE;
  }
  double d = num->doubleValue();
  // Written as a negated test so that NaN, which fails every ordered comparison, is refused before
  // the cast.
  if (!(d >= 0 && d < 18446744073709551616.0)) return FALSE;
  auto u = static_cast<uint64_t>(d);
  if (static_cast<double>(u) != d) return FALSE;
  *value = u;
  return TRUE;
}

KRNumberType KRNumberGetType(KRNumberRef n) { return number(n)->kind(); }
// The size goes by the kind, not by the storage: an 8-bit number answers 1 although it is held in
// 64 bits.
KRIndex KRNumberGetByteSize(KRNumberRef n) { return Number::kindSize(number(n)->kind()); }
Boolean KRNumberIsFloatType(KRNumberRef n) { return number(n)->isFloat() ? TRUE : FALSE; }

// FALSE has two meanings: nothing was written, for a null pointer or an unknown kind, or a
// rounded, wrapped or clamped value was written. The number's own storage picks the branch, then
// the target kind picks the C type.
Boolean KRNumberGetValue(KRNumberRef n, KRNumberType theType, void* valuePtr) {
  const Number* num = number(n);
  if (!valuePtr || Number::kindSize(theType) == 0) return FALSE;
  bool lossless;
  if (theType == kKRNumberSInt128Type) {
    __int128 v;
    if (num->isUnsigned()) {
      v = num->unsignedValue();
      lossless = true;
    } else if (!num->isFloat()) {
      v = num->intValue();
      lossless = true;
    } else {
      double d = num->doubleValue();
      if (d != d) {
        v = 0;
        lossless = false;
      } else if (d >= 170141183460469231731687303715884105728.0) {
        v = static_cast<__int128>(~static_cast<unsigned __int128>(0) >> 1);
        lossless = false;
      } else if (d < -170141183460469231731687303715884105728.0) {
        // The minimum has no positive counterpart, so it is reached as -max - 1 without overflow.
        v = -static_cast<__int128>(~static_cast<unsigned __int128>(0) >> 1) - 1;
        lossless = false;
      } else {
        v = static_cast<__int128>(d);
        lossless = static_cast<double>(v) == d;
      }
    }
    std::memcpy(valuePtr, &v, sizeof v);
  } else if (num->isUnsigned()) {
    uint64_t u = num->unsignedValue();
    if (Number::kindIsFloat(theType)) {
      if (Number::kindSize(theType) == 4) {
        auto f = static_cast<float>(u);
        std::memcpy(valuePtr, &f, sizeof f);
        // UINT64_MAX is stored as 2^64, and the range test then reports the loss without a cast
        // that would be undefined.
        lossless = static_cast<double>(f) < 18446744073709551616.0 && static_cast<uint64_t>(f) == u;
      } else {
        auto d = static_cast<double>(u);
        std::memcpy(valuePtr, &d, sizeof d);
        lossless = d < 18446744073709551616.0 && static_cast<uint64_t>(d) == u;
      }
    } else {
      auto v = static_cast<int64_t>(u);  // wraps, as C does
      switch (Number::kindSize(theType)) {
        case 1: lossless = storeInt<int8_t>(v, valuePtr); break;
        case 2: lossless = storeInt<int16_t>(v, valuePtr); break;
        case 4: lossless = storeInt<int32_t>(v, valuePtr); break;
        default: lossless = storeInt<int64_t>(v, valuePtr); break;
      }
      // UINT64_MAX wraps to -1, which storeInt finds unchanged in any width; this test of the
      // original value turns that into a loss. A small value such as 5 stays lossless.
      lossless = lossless && u <= static_cast<uint64_t>(INT64_MAX);
    }
  } else if (!num->isFloat()) {
    int64_t v = num->intValue();
    if (Number::kindIsFloat(theType))
      lossless = Number::kindSize(theType) == 4 ? storeFloatFromInt<float>(v, valuePtr)
                                                 : storeFloatFromInt<double>(v, valuePtr);
    else
      switch (Number::kindSize(theType)) {
        case 1: lossless = storeInt<int8_t>(v, valuePtr); break;
        case 2: lossless = storeInt<int16_t>(v, valuePtr); break;
        case 4: lossless = storeInt<int32_t>(v, valuePtr); break;
        default: lossless = storeInt<int64_t>(v, valuePtr); break;
      }
  } else {
    double d = num->doubleValue();
    if (Number::kindIsFloat(theType)) {
      if (Number::kindSize(theType) == 4)
        lossless = storeFloatFromDouble(d, valuePtr);
      else {
        std::memcpy(valuePtr, &d, sizeof d);
        lossless = true;
      }
    } else
      switch (Number::kindSize(theType)) {
        // A float number is clamped here, where an integer number of the same value would wrap:
        // 300.0 gives 127, 300 gives 44.
        case 1: lossless = storeIntFromDouble<int8_t>(d, valuePtr); break;
        case 2: lossless = storeIntFromDouble<int16_t>(d, valuePtr); break;
        case 4: lossless = storeIntFromDouble<int32_t>(d, valuePtr); break;
        default: lossless = storeIntFromDouble<int64_t>(d, valuePtr); break;
      }
  }
  return lossless ? TRUE : FALSE;
}

KRComparisonResult KRNumberCompare(KRNumberRef a, KRNumberRef b, void*) {
  // compare returns just -1, 0 or 1, and the cast needs KRComparisonResult to use these values for
  // less, equal and greater. The last argument is ignored.
  return static_cast<KRComparisonResult>(number(a)->compare(*number(b)));
}
