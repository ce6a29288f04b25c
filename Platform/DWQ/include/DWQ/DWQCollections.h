// DWQCollections.h — arrays and dictionaries.
//
// An array keeps its values in order. A dictionary maps string keys (bytes
// without a NUL, compared byte for byte) to values and keeps its entries in
// the order they were first set; setting an existing key replaces its value
// in place. Look-ups take constant time on average; a dictionary of a few
// entries is searched in place, a larger one through a hash index.
//
// Containers retain what they hold. Connections and error objects cannot be
// stored (they cannot travel in a message): such a set is refused, as is a
// NULL value in an array; a NULL value in a dictionary removes the key.
// Typed getters answer the zero of their type when the key or index is
// missing or holds another kind, and accept error objects (which are
// dictionaries that cannot be changed). Nesting deeper than the wire allows
// (DWQWire.h) is not refused here but cannot be sent.
#pragma once

#include "DWQ/DWQBase.h"

#include <type_traits>

KR_EXTERN_C_BEGIN

// ---- Arrays -------------------------------------------------------------
// `values` may be NULL when `count` is 0; NULL elements are skipped.
KR_EXPORT dwq_object_t dwq_array_create(const dwq_object_t* values, size_t count);
KR_EXPORT size_t dwq_array_get_count(dwq_object_t array);
KR_EXPORT void dwq_array_append_value(dwq_object_t array, dwq_object_t value);
// Replaces the value at `index` (which must be < count; otherwise nothing).
KR_EXPORT void dwq_array_set_value(dwq_object_t array, size_t index, dwq_object_t value);
KR_EXPORT dwq_object_t dwq_array_get_value(dwq_object_t array, size_t index);
KR_EXPORT void dwq_array_append_int64(dwq_object_t array, int64_t value);
KR_EXPORT void dwq_array_append_uint64(dwq_object_t array, uint64_t value);
KR_EXPORT void dwq_array_append_string(dwq_object_t array, const char* string);
KR_EXPORT bool dwq_array_get_bool(dwq_object_t array, size_t index);
KR_EXPORT int64_t dwq_array_get_int64(dwq_object_t array, size_t index);
KR_EXPORT uint64_t dwq_array_get_uint64(dwq_object_t array, size_t index);
KR_EXPORT double dwq_array_get_double(dwq_object_t array, size_t index);
KR_EXPORT const char* dwq_array_get_string(dwq_object_t array, size_t index);
KR_EXPORT int dwq_array_dup_fd(dwq_object_t array, size_t index);
// Calls `applier` for each element in order until it returns false; returns
// whether every call returned true.
KR_EXPORT bool dwq_array_apply_f(dwq_object_t array, void* context,
                                 bool (*applier)(void* context, size_t index, dwq_object_t value));

// ---- Dictionaries -------------------------------------------------------
// `keys` and `values` may be NULL when `count` is 0; entries with a NULL key
// or value are skipped.
KR_EXPORT dwq_object_t dwq_dictionary_create(const char* const* keys, const dwq_object_t* values, size_t count);
KR_EXPORT size_t dwq_dictionary_get_count(dwq_object_t dictionary);
KR_EXPORT void dwq_dictionary_set_value(dwq_object_t dictionary, const char* key, dwq_object_t value);
KR_EXPORT dwq_object_t dwq_dictionary_get_value(dwq_object_t dictionary, const char* key);
// The value when it is a dictionary or an array; NULL otherwise.
KR_EXPORT dwq_object_t dwq_dictionary_get_dictionary(dwq_object_t dictionary, const char* key);
KR_EXPORT dwq_object_t dwq_dictionary_get_array(dwq_object_t dictionary, const char* key);

KR_EXPORT void dwq_dictionary_set_bool(dwq_object_t dictionary, const char* key, bool value);
KR_EXPORT void dwq_dictionary_set_int64(dwq_object_t dictionary, const char* key, int64_t value);
KR_EXPORT void dwq_dictionary_set_uint64(dwq_object_t dictionary, const char* key, uint64_t value);
KR_EXPORT void dwq_dictionary_set_double(dwq_object_t dictionary, const char* key, double value);
KR_EXPORT void dwq_dictionary_set_date(dwq_object_t dictionary, const char* key, int64_t nanoseconds);
// A NULL string removes the key.
KR_EXPORT void dwq_dictionary_set_string(dwq_object_t dictionary, const char* key, const char* string);
KR_EXPORT void dwq_dictionary_set_data(dwq_object_t dictionary, const char* key, const void* bytes, size_t length);
KR_EXPORT void dwq_dictionary_set_uuid(dwq_object_t dictionary, const char* key, const uint8_t* bytes);
// The descriptor is duplicated; an invalid one sets nothing.
KR_EXPORT void dwq_dictionary_set_fd(dwq_object_t dictionary, const char* key, int fd);
KR_EXPORT void dwq_dictionary_set_port(dwq_object_t dictionary, const char* key, int fd);

KR_EXPORT bool dwq_dictionary_get_bool(dwq_object_t dictionary, const char* key);
KR_EXPORT int64_t dwq_dictionary_get_int64(dwq_object_t dictionary, const char* key);
KR_EXPORT uint64_t dwq_dictionary_get_uint64(dwq_object_t dictionary, const char* key);
KR_EXPORT double dwq_dictionary_get_double(dwq_object_t dictionary, const char* key);
KR_EXPORT int64_t dwq_dictionary_get_date(dwq_object_t dictionary, const char* key);
KR_EXPORT const char* dwq_dictionary_get_string(dwq_object_t dictionary, const char* key);
// The bytes (valid while the dictionary holds them) and, when `length` is not
// NULL, their count.
KR_EXPORT const void* dwq_dictionary_get_data(dwq_object_t dictionary, const char* key, size_t* length);
KR_EXPORT const uint8_t* dwq_dictionary_get_uuid(dwq_object_t dictionary, const char* key);
// A new duplicate of the descriptor under `key`, or -1.
KR_EXPORT int dwq_dictionary_dup_fd(dwq_object_t dictionary, const char* key);
KR_EXPORT int dwq_dictionary_dup_port(dwq_object_t dictionary, const char* key);

// Calls `applier` for each entry in order until it returns false; returns
// whether every call returned true. The dictionary must not change meanwhile.
KR_EXPORT bool dwq_dictionary_apply_f(dwq_object_t dictionary, void* context,
                                      bool (*applier)(void* context, const char* key, dwq_object_t value));

KR_EXTERN_C_END

// The same walks with any callable: f(index, value) and f(key, value),
// returning bool.
template <class F>
bool dwq_array_apply(dwq_object_t array, F&& f) {
  return dwq_array_apply_f(array, &f, [](void* context, size_t index, dwq_object_t value) -> bool {
    return (*static_cast<std::remove_reference_t<F>*>(context))(index, value);
  });
}
template <class F>
bool dwq_dictionary_apply(dwq_object_t dictionary, F&& f) {
  return dwq_dictionary_apply_f(dictionary, &f, [](void* context, const char* key, dwq_object_t value) -> bool {
    return (*static_cast<std::remove_reference_t<F>*>(context))(key, value);
  });
}
