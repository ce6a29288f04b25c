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
  // A 128-bit two's-complement integer (the machine's native __int128 in
  // memory: low word first). Numbers of this kind hold whole values from 0 to
  // 2^64 - 1, so that unsigned 64-bit values above INT64_MAX have a home;
  // other values of the kind are refused.
  kKRNumberSInt128Type = 17,
  kKRNumberMaxType = 17,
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

// An unsigned 64-bit value: a kKRNumberSInt64Type number when it fits in
// INT64_MAX, otherwise a kKRNumberSInt128Type number.
KR_EXPORT KRNumberRef _KRNumberCreateWithUInt64(KRAllocatorRef allocator, uint64_t value);
// The number as an unsigned 64-bit value; true when that is exact (a whole
// number from 0 to 2^64 - 1). Nothing is stored otherwise.
KR_EXPORT Boolean _KRNumberGetUInt64Value(KRNumberRef number, uint64_t* value);

KR_EXTERN_C_END
