// KRNumber.h — the null object, booleans and numbers.
//
// kKRNull, kKRBooleanTrue and kKRBooleanFalse are immortal singletons: retain
// and release never destroy them, and pointer comparison identifies them.
//
// A number is immutable and keeps the kind it was created with (KRNumberGetType
// answers that kind). Integer kinds hold a signed 64-bit value, float kinds a
// 64-bit float. Two numbers are equal when their values are mathematically
// equal, whatever their kinds (1 == 1.0); equal numbers have equal hashes.
// NaN equals NaN, so that numbers can serve as keys. Numbers may be shared
// between threads freely.
#pragma once

#include "Kelvane/KRBase.h"

KR_EXTERN_C_BEGIN

// ---- The null object --------------------------------------------------------
KR_EXPORT KRTypeID KRNullGetTypeID(void);
KR_EXPORT extern const KRNullRef kKRNull;

// ---- Booleans ----------------------------------------------------------------
KR_EXPORT KRTypeID KRBooleanGetTypeID(void);
KR_EXPORT extern const KRBooleanRef kKRBooleanTrue;
KR_EXPORT extern const KRBooleanRef kKRBooleanFalse;
KR_EXPORT Boolean KRBooleanGetValue(KRBooleanRef boolean);

// ---- Numbers -----------------------------------------------------------------
typedef KRIndex KRNumberType;
enum : KRNumberType {
  kKRNumberSInt8Type = 1,
  kKRNumberSInt16Type = 2,
  kKRNumberSInt32Type = 3,
  kKRNumberSInt64Type = 4,
  kKRNumberFloat32Type = 5,
  kKRNumberFloat64Type = 6,
  kKRNumberCharType = 7,       // signed char
  kKRNumberShortType = 8,      // short
  kKRNumberIntType = 9,        // int
  kKRNumberLongType = 10,      // long (64 bits)
  kKRNumberLongLongType = 11,  // long long
  kKRNumberFloatType = 12,     // float
  kKRNumberDoubleType = 13,    // double
  kKRNumberKRIndexType = 14,   // KRIndex
  kKRNumberRZIntegerType = 15, // the object library's signed machine integer (64 bits)
  kKRNumberPXFloatType = 16,   // the graphics library's float (64 bits)
  kKRNumberMaxType = 16,
};

KR_EXPORT KRTypeID KRNumberGetTypeID(void);

// Reads the value at valuePtr as the given kind. NULL for an unknown kind or a
// NULL valuePtr.
KR_EXPORT KRNumberRef KRNumberCreate(KRAllocatorRef allocator, KRNumberType theType, const void* valuePtr);

KR_EXPORT KRNumberType KRNumberGetType(KRNumberRef number);
KR_EXPORT KRIndex KRNumberGetByteSize(KRNumberRef number);  // of the number's kind
KR_EXPORT Boolean KRNumberIsFloatType(KRNumberRef number);

// Stores the value converted to theType at valuePtr and answers whether the
// conversion was lossless. Conversions follow C: integers wrap to the narrower
// width, floats truncate toward zero (saturating when out of range, 0 for
// NaN). Nothing is stored for an unknown kind (the answer is then false).
KR_EXPORT Boolean KRNumberGetValue(KRNumberRef number, KRNumberType theType, void* valuePtr);

// Orders by mathematical value, exactly across kinds; NaN is below every
// other value and equal to NaN. context is unused.
KR_EXPORT KRComparisonResult KRNumberCompare(KRNumberRef number, KRNumberRef otherNumber, void* context);

KR_EXTERN_C_END
