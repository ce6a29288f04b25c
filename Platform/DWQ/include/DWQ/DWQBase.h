// DWQBase.h — the values that travel in DWQ messages: the common base, the
// type of each value, reference counting, equality, hashing, copying and
// descriptions.
//
// Every DWQ value is a core object (a dwq::Value derived from kr::Object), so
// KRRetain, KRRelease and KRCopyDescription work on it as on any Kelvane
// object. Creators (…_create…, dwq_copy) return an owned reference (+1) that
// the caller releases with dwq_release; getters return borrowed references
// that live as long as the container they came from. The singletons (null,
// the two booleans, the error objects of DWQErrors.h) are immortal: retain
// and release do nothing to them, and they may be compared by address.
//
// Thread safety: an immutable value (every scalar, descriptor and endpoint)
// may be used from any thread. An array or dictionary may be read from many
// threads at once, but a thread that changes one must be the only one using
// it. A message is encoded when it is sent, so the sender may change or
// release it as soon as the send call returns.
#pragma once

#include "Kelvane/KRBase.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace dwq {

// The kinds of value, in the order of their type constants.
enum class Kind : uint8_t {
  Null,
  Bool,
  Int64,
  UInt64,
  Double,
  Date,
  String,
  Data,
  UUID,
  Array,
  Dictionary,
  FD,
  Shmem,
  Port,
  Endpoint,
  Connection,
  Error,
};
inline constexpr unsigned kKindCount = static_cast<unsigned>(Kind::Error) + 1;

// The base of every DWQ value. Each kind is its own runtime class (named
// "dwq_int64", "dwq_dictionary", …) with its own type ID.
class KR_EXPORT Value : public kr::Object {
 public:
  Kind kind() const noexcept { return kind_; }
  bool equals(const kr::Object& other) const noexcept override;
  KRHashCode hash() const noexcept override;
  KRStringRef copyDescription() const override;

  // Value equality between two values of this kind (identity by default).
  virtual bool sameValue(const Value& other) const noexcept { return this == &other; }
  virtual KRHashCode valueHash() const noexcept { return kr::Object::hash(); }
  // Appends the description; `depth` is the nesting level (0 at the root).
  virtual void describe(std::string& out, unsigned depth) const = 0;

 protected:
  explicit Value(Kind kind) noexcept;
  ~Value() override;

 private:
  Kind kind_;
};

}  // namespace dwq

typedef dwq::Value* dwq_object_t;
typedef dwq_object_t dwq_connection_t;
typedef dwq_object_t dwq_endpoint_t;

KR_EXTERN_C_BEGIN

// A value's type: one constant per kind, compared by address.
typedef const struct dwq_type_s* dwq_type_t;
struct dwq_type_s {
  const char* name;  // "int64", "dictionary", …
  uint8_t kind;      // a dwq::Kind
};

KR_EXPORT extern const struct dwq_type_s _dwq_type_null;
KR_EXPORT extern const struct dwq_type_s _dwq_type_bool;
KR_EXPORT extern const struct dwq_type_s _dwq_type_int64;
KR_EXPORT extern const struct dwq_type_s _dwq_type_uint64;
KR_EXPORT extern const struct dwq_type_s _dwq_type_double;
KR_EXPORT extern const struct dwq_type_s _dwq_type_date;
KR_EXPORT extern const struct dwq_type_s _dwq_type_string;
KR_EXPORT extern const struct dwq_type_s _dwq_type_data;
KR_EXPORT extern const struct dwq_type_s _dwq_type_uuid;
KR_EXPORT extern const struct dwq_type_s _dwq_type_array;
KR_EXPORT extern const struct dwq_type_s _dwq_type_dictionary;
KR_EXPORT extern const struct dwq_type_s _dwq_type_fd;
KR_EXPORT extern const struct dwq_type_s _dwq_type_shmem;
KR_EXPORT extern const struct dwq_type_s _dwq_type_port;
KR_EXPORT extern const struct dwq_type_s _dwq_type_endpoint;
KR_EXPORT extern const struct dwq_type_s _dwq_type_connection;
KR_EXPORT extern const struct dwq_type_s _dwq_type_error;

#define DWQ_TYPE_NULL (&_dwq_type_null)
#define DWQ_TYPE_BOOL (&_dwq_type_bool)
#define DWQ_TYPE_INT64 (&_dwq_type_int64)
#define DWQ_TYPE_UINT64 (&_dwq_type_uint64)
#define DWQ_TYPE_DOUBLE (&_dwq_type_double)
#define DWQ_TYPE_DATE (&_dwq_type_date)
#define DWQ_TYPE_STRING (&_dwq_type_string)
#define DWQ_TYPE_DATA (&_dwq_type_data)
#define DWQ_TYPE_UUID (&_dwq_type_uuid)
#define DWQ_TYPE_ARRAY (&_dwq_type_array)
#define DWQ_TYPE_DICTIONARY (&_dwq_type_dictionary)
#define DWQ_TYPE_FD (&_dwq_type_fd)
#define DWQ_TYPE_SHMEM (&_dwq_type_shmem)
#define DWQ_TYPE_PORT (&_dwq_type_port)
#define DWQ_TYPE_ENDPOINT (&_dwq_type_endpoint)
#define DWQ_TYPE_CONNECTION (&_dwq_type_connection)
#define DWQ_TYPE_ERROR (&_dwq_type_error)

// NULL gives NULL.
KR_EXPORT dwq_type_t dwq_get_type(dwq_object_t object);
KR_EXPORT const char* dwq_type_get_name(dwq_type_t type);

// Both return their argument. NULL is allowed and does nothing.
KR_EXPORT dwq_object_t dwq_retain(dwq_object_t object);
KR_EXPORT void dwq_release(dwq_object_t object);

// Same kind and same value: scalars by value, arrays and dictionaries
// element by element, descriptors, endpoints and connections by identity.
KR_EXPORT bool dwq_equal(dwq_object_t a, dwq_object_t b);
// Consistent with dwq_equal.
KR_EXPORT size_t dwq_hash(dwq_object_t object);

// A deep copy: containers are copied, descriptors duplicated; connections and
// singletons are retained. NULL when a descriptor cannot be duplicated.
KR_EXPORT dwq_object_t dwq_copy(dwq_object_t object);

// A debug description of any value (nested values indented by tabs, keys in
// byte order), in memory the caller frees with free(). NULL gives "<NULL>".
KR_EXPORT char* dwq_copy_description(dwq_object_t object);

KR_EXTERN_C_END
