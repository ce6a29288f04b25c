// The common base of DWQ values: type table, reference counting, equality,
// copies and descriptions.
#include "DWQ/DWQBase.h"

#include "Kelvane/KRString.h"
#include "Values.h"

#include <cstdlib>
#include <cstring>

using namespace dwq;

// Gives every DWQ value its shared behaviour. A Kind indexes static tables that yield the public
// type object and the runtime class ID, which the Value constructor hands to kr::Object. The C
// functions at the end deal with null themselves and forward the rest to the runtime or to the
// helpers above them. Copying recurses: containers are rebuilt, descriptors duplicated, and other
// values merely retained.
#define DWQ_TYPE(name) const struct dwq_type_s _dwq_type_##name

DWQ_TYPE(null) = {"null", uint8_t(Kind::Null)};
DWQ_TYPE(bool) = {"bool", uint8_t(Kind::Bool)};
DWQ_TYPE(int64) = {"int64", uint8_t(Kind::Int64)};
DWQ_TYPE(uint64) = {"uint64", uint8_t(Kind::UInt64)};
DWQ_TYPE(double) = {"double", uint8_t(Kind::Double)};
DWQ_TYPE(date) = {"date", uint8_t(Kind::Date)};
DWQ_TYPE(string) = {"string", uint8_t(Kind::String)};
DWQ_TYPE(data) = {"data", uint8_t(Kind::Data)};
DWQ_TYPE(uuid) = {"uuid", uint8_t(Kind::UUID)};
DWQ_TYPE(array) = {"array", uint8_t(Kind::Array)};
DWQ_TYPE(dictionary) = {"dictionary", uint8_t(Kind::Dictionary)};
DWQ_TYPE(fd) = {"fd", uint8_t(Kind::FD)};
DWQ_TYPE(shmem) = {"shmem", uint8_t(Kind::Shmem)};
DWQ_TYPE(port) = {"port", uint8_t(Kind::Port)};
DWQ_TYPE(endpoint) = {"endpoint", uint8_t(Kind::Endpoint)};
DWQ_TYPE(connection) = {"connection", uint8_t(Kind::Connection)};
DWQ_TYPE(error) = {"error", uint8_t(Kind::Error)};

namespace dwq {

namespace {
// Indexed by the numeric value of Kind, so the order here and in kClassNames must follow the
// enumerators. A missing row still compiles and leaves a null pointer at the end.
const dwq_type_s* const kTypes[kKindCount] = {
    &_dwq_type_null,   &_dwq_type_bool,  &_dwq_type_int64,      &_dwq_type_uint64, &_dwq_type_double,
    &_dwq_type_date,   &_dwq_type_string, &_dwq_type_data,      &_dwq_type_uuid,   &_dwq_type_array,
    &_dwq_type_dictionary, &_dwq_type_fd, &_dwq_type_shmem,     &_dwq_type_port,   &_dwq_type_endpoint,
    &_dwq_type_connection, &_dwq_type_error,
};

const char* const kClassNames[kKindCount] = {
    "dwq_null",  "dwq_bool",       "dwq_int64", "dwq_uint64", "dwq_double",   "dwq_date",
    "dwq_string", "dwq_data",      "dwq_uuid",  "dwq_array",  "dwq_dictionary", "dwq_fd",
    "dwq_shmem", "dwq_port",       "dwq_endpoint", "dwq_connection", "dwq_error",
};

struct TypeIDs {
  KRTypeID ids[kKindCount];
  TypeIDs() {
    for (unsigned k = 0; k < kKindCount; ++k) ids[k] = kr::registerBuiltinClass(kClassNames[k]);
  }
};
}  // namespace

// The function-local static registers the classes once, on the first call, even if several threads
// construct their first values together.
KRTypeID typeIDOf(Kind kind) noexcept {
  static const TypeIDs table;
  return table.ids[static_cast<unsigned>(kind)];
}

const dwq_type_s* typeOf(Kind kind) noexcept { return kTypes[static_cast<unsigned>(kind)]; }

Value::Value(Kind kind) noexcept : kr::Object(typeIDOf(kind)), kind_(kind) {}
Value::~Value() = default;

// The cast is unchecked, so `other` must already be known to be a Value.
bool Value::equals(const kr::Object& other) const noexcept {
  return sameValue(static_cast<const Value&>(other));
}

KRHashCode Value::hash() const noexcept { return valueHash(); }

KRStringRef Value::copyDescription() const {
  std::string text;
  describe(text, 0);
  KRStringRef s = KRStringCreateWithBytes(nullptr, reinterpret_cast<const uint8_t*>(text.data()),
                                          static_cast<KRIndex>(text.size()), kKRStringEncodingUTF8, false);
  // If no string can be made from the bytes, the base class's description is returned instead.
  return s ? s : kr::Object::copyDescription();
}

// The depth limit ends the recursion on deeply nested values; a value exactly at
// kMaxDescriptionDepth is still written out.
void describeChild(std::string& out, const Value* value, unsigned depth) {
  if (!value) {
    out += "<NULL>";
  } else if (depth > kMaxDescriptionDepth) {
    out += "<...>";
  } else {
    value->describe(out, depth);
  }
}

void appendNewline(std::string& out, unsigned depth) {
  out += '\n';
  out.append(depth, '\t');
}


void appendQuoted(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  // Unsigned bytes keep values from 0x80 up positive for the comparisons and the shift below.
  auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = s[i];
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      default: break;
    }
    // Control bytes and bytes that start no valid sequence get length 0 and are escaped singly, so
    // scanning resumes at the very next byte. For example, 0x1F becomes \x1f.
    size_t n = (c < 0x20 || c == 0x7F) ? 0 : kr::utf8SequenceLength(s + i, text.size() - i);
    if (n == 0) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      ++i;
    } else {
      out.append(text.data() + i, n);
      i += n;
    }
  }
  out += '"';
}

namespace {
Value* copyOf(const Value* v);

ValueRef copyRef(const Value* v) { return adoptValue(copyOf(v)); }

// Returns a reference the caller owns, or null when a descriptor somewhere inside could not be
// duplicated. `v` must not be null.
Value* copyOf(const Value* v) {
  switch (v->kind()) {
    case Kind::Null:
    case Kind::Bool:
    case Kind::Int64:
    case Kind::UInt64:
    case Kind::Double:
    case Kind::Date:
    case Kind::String:
    case Kind::Data:
    case Kind::UUID:
    case Kind::Connection:
    case Kind::Error:
      // Immutable or shared by nature: the copy is the value itself.
      KRRetain(v);
      return const_cast<Value*>(v);
    case Kind::Array: {
      auto* a = new Array();
      auto& items = static_cast<const Array*>(v)->items();
      a->items().reserve(items.size());
      for (auto& item : items) {
        ValueRef c = copyRef(item.get());
        if (!c) {
          // A copy is all or nothing: releasing the partial array also drops the items copied so
          // far, and the null travels up through enclosing containers.
          KRRelease(a);
          return nullptr;
        }
        a->items().push_back(std::move(c));
      }
      return a;
    }
    case Kind::Dictionary: {
      auto* d = new Dictionary();
      auto* source = static_cast<const Dictionary*>(v);
      d->reserve(source->count());
      for (auto& e : source->entries()) {
        ValueRef c = copyRef(e.value.get());
        if (!c) {
          KRRelease(d);
          return nullptr;
        }
        d->set(e.key, std::move(c));
      }
      return d;
    }
    case Kind::FD:
    case Kind::Port:
    case Kind::Shmem:
    case Kind::Endpoint: {
      // The four kinds share the DescriptorValue base. The duplicate goes to the new object, so
      // original and copy each hold their own descriptor.
      int fd = duplicateDescriptor(static_cast<const DescriptorValue*>(v)->fd());
      if (fd < 0) return nullptr;
      switch (v->kind()) {
        case Kind::FD: return new FD(fd);
        case Kind::Port: return new Port(fd);
        case Kind::Endpoint: return new Endpoint(fd);
        // Only Shmem can get here; its length is kept beside the descriptor and has to be carried
        // over.
        default: return new Shmem(fd, static_cast<const Shmem*>(v)->length());
      }
    }
  }
  return nullptr;
}
}  // namespace

}  // namespace dwq

dwq_type_t dwq_get_type(dwq_object_t object) { return object ? typeOf(object->kind()) : nullptr; }

const char* dwq_type_get_name(dwq_type_t type) { return type ? type->name : nullptr; }

dwq_object_t dwq_retain(dwq_object_t object) {
  if (object) KRRetain(object);
  return object;
}

void dwq_release(dwq_object_t object) {
  if (object) KRRelease(object);
}

bool dwq_equal(dwq_object_t a, dwq_object_t b) {
  // Also makes two nulls equal, which agrees with dwq_hash giving 0 for null.
  if (a == b) return true;
  if (!a || !b) return false;
  return KREqual(a, b);
}

size_t dwq_hash(dwq_object_t object) { return object ? KRHash(object) : 0; }

// The caller must release the result, even where it is the same object retained.
dwq_object_t dwq_copy(dwq_object_t object) { return object ? copyOf(object) : nullptr; }

char* dwq_copy_description(dwq_object_t object) {
  std::string text;
  describeChild(text, object, 0);
  // The caller frees the result with free(). strdup stops at the first zero byte, but appendQuoted
  // writes such a byte as \x00, so quoted text is not cut short.
  return strdup(text.c_str());
}
