// DWQValues.h — the scalar values: null, booleans, integers, doubles, dates,
// strings, data and UUIDs.
//
// Every scalar is immutable. Getters given NULL or a value of another kind
// answer the zero of their type (0, false, NULL), so that a reply that turned
// out to be an error object reads as empty.
#pragma once

#include "DWQ/DWQBase.h"

KR_EXTERN_C_BEGIN

// The null singleton.
KR_EXPORT dwq_object_t dwq_null_create(void);

// The two boolean singletons (immortal; compare them by address).
KR_EXPORT dwq_object_t dwq_bool_create(bool value);
KR_EXPORT bool dwq_bool_get_value(dwq_object_t object);
#define DWQ_BOOL_TRUE (dwq_bool_create(true))
#define DWQ_BOOL_FALSE (dwq_bool_create(false))

KR_EXPORT dwq_object_t dwq_int64_create(int64_t value);
KR_EXPORT int64_t dwq_int64_get_value(dwq_object_t object);

KR_EXPORT dwq_object_t dwq_uint64_create(uint64_t value);
KR_EXPORT uint64_t dwq_uint64_get_value(dwq_object_t object);

KR_EXPORT dwq_object_t dwq_double_create(double value);
KR_EXPORT double dwq_double_get_value(dwq_object_t object);

// A date is a count of nanoseconds since 1 January 1970 00:00:00 UTC.
KR_EXPORT dwq_object_t dwq_date_create(int64_t nanoseconds);
KR_EXPORT dwq_object_t dwq_date_create_from_current(void);
KR_EXPORT int64_t dwq_date_get_value(dwq_object_t object);

// A string holds bytes without a NUL; they are meant to be UTF-8 but are not
// checked. NULL for a NULL argument; dwq_string_create_with_length gives NULL
// when the bytes contain a NUL.
KR_EXPORT dwq_object_t dwq_string_create(const char* string);
KR_EXPORT dwq_object_t dwq_string_create_with_length(const char* bytes, size_t length);
// NUL-terminated; valid while the string lives.
KR_EXPORT const char* dwq_string_get_string_ptr(dwq_object_t object);
KR_EXPORT size_t dwq_string_get_length(dwq_object_t object);

// The bytes are copied. `bytes` may be NULL when `length` is 0.
KR_EXPORT dwq_object_t dwq_data_create(const void* bytes, size_t length);
KR_EXPORT const void* dwq_data_get_bytes_ptr(dwq_object_t object);
KR_EXPORT size_t dwq_data_get_length(dwq_object_t object);

// 16 bytes, copied.
KR_EXPORT dwq_object_t dwq_uuid_create(const uint8_t* bytes);
// The 16 bytes, valid while the UUID lives.
KR_EXPORT const uint8_t* dwq_uuid_get_bytes(dwq_object_t object);

KR_EXTERN_C_END
