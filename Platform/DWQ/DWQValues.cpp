// The scalar values.
#include "DWQ/DWQValues.h"

#include "Values.h"

#include <charconv>
#include <chrono>
#include <cstring>
#include <sys/random.h>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace dwq {

namespace {
// Implements the scalar values: their hashes, their printed form and the C functions that create
// and read them. Null and the two Bools are shared objects, while the other create functions
// allocate. The getters go through valueAs and return zero, false or null when it yields nothing.
// Numbers are hashed with mix; strings, data, UUIDs and dictionary keys go through hashBytes,
// whose key differs between processes, so those hashes must not be stored or sent.
KRHashCode mix(uint64_t x) noexcept {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return static_cast<KRHashCode>(x);
}

// SipHash-1-3 under a key drawn once per process: a peer that sends a large
// dictionary cannot choose keys that collide in its index (which would make
// decoding take quadratic time).
struct SipKey {
  uint64_t k0, k1;
  SipKey() noexcept {
    // getrandom overwrites both words when it succeeds; these values matter only as the start of
    // the fallback.
    uint64_t k[2] = {0x736f6d6570736575ULL, 0x646f72616e646f6dULL};
    if (::getrandom(k, sizeof k, 0) != sizeof k) {
      // Without the random source, the clock still keeps the key unknown
      // to other processes.
      k[0] ^= static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
      k[1] ^= static_cast<uint64_t>(reinterpret_cast<uintptr_t>(this));
    }
    k0 = k[0];
    k1 = k[1];
  }
};

// b must lie between 1 and 63, because shifting a 64-bit value by 64 is undefined. The calls here
// use 13 to 32.
inline uint64_t rotl(uint64_t x, int b) noexcept { return (x << b) | (x >> (64 - b)); }

// Each step uses results of the ones before it, so the order of the statements is part of the
// algorithm.
inline void sipRound(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) noexcept {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

KRHashCode hashBytes(const void* data, size_t size) noexcept {
  // One key serves the whole process, so equal bytes hash alike throughout a run. Its
  // initialisation is safe when threads race here.
  static const SipKey key;
  uint64_t v0 = 0x736f6d6570736575ULL ^ key.k0;
  uint64_t v1 = 0x646f72616e646f6dULL ^ key.k1;
  uint64_t v2 = 0x6c7967656e657261ULL ^ key.k0;
  uint64_t v3 = 0x7465646279746573ULL ^ key.k1;
  auto* p = static_cast<const uint8_t*>(data);
  size_t blocks = size / 8;
  for (size_t i = 0; i < blocks; ++i, p += 8) {
    uint64_t m;
    // memcpy is used because the data may not be aligned for a 64-bit read.
    std::memcpy(&m, p, 8);
    v3 ^= m;
    sipRound(v0, v1, v2, v3);
    v0 ^= m;
  }
  // The last block holds the 0 to 7 leftover bytes at the bottom and the low byte of the size at
  // the top. With 11 bytes, one full block is followed by three bytes in bits 0 to 23 and the
  // value 11 in bits 56 to 63.
  uint64_t last = uint64_t(size) << 56;
  for (size_t i = 0; i < (size & 7); ++i) last |= uint64_t(p[i]) << (8 * i);
  v3 ^= last;
  sipRound(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xff;
  sipRound(v0, v1, v2, v3);
  sipRound(v0, v1, v2, v3);
  sipRound(v0, v1, v2, v3);
  return static_cast<KRHashCode>(v0 ^ v1 ^ v2 ^ v3);
}

void appendDate(std::string& out, int64_t nanoseconds) {
  int64_t seconds = nanoseconds / 1000000000;
  int64_t fraction = nanoseconds % 1000000000;
  // Division truncates towards zero, so times before 1970 need a borrow: -1 ns gives seconds 0 and
  // fraction -1, which become -1 and 999999999, printed as 1969-12-31 23:59:59.999999999.
  if (fraction < 0) {
    fraction += 1000000000;
    seconds -= 1;
  }
  time_t t = static_cast<time_t>(seconds);
  tm parts{};
  char buf[80];
  if (gmtime_r(&t, &parts)) {
    std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d:%02d.%09lld UTC", (long long)parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, (long long)fraction);
  } else {
    std::snprintf(buf, sizeof buf, "%lld ns", (long long)nanoseconds);
  }
  out += buf;
}
}  // namespace

// Uses the same function as string values, so a key and a String with the same bytes have the same
// hash.
KRHashCode hashKey(std::string_view key) noexcept { return hashBytes(key.data(), key.size()); }

// Created on first use and never deleted here, so each call returns the same pointer.
Null* Null::shared() noexcept {
  static Null* const value = new Null();
  return value;
}

void Null::describe(std::string& out, unsigned) const { out += "<null>"; }

Bool* Bool::shared(bool value) noexcept {
  static Bool* const yes = new Bool(true);
  static Bool* const no = new Bool(false);
  return value ? yes : no;
}

void Bool::describe(std::string& out, unsigned) const { out += value_ ? "<bool: true>" : "<bool: false>"; }

// The cast is unchecked: the caller must already know that o has the same kind. For doubles, NaN
// is unequal even to itself.
template <class T, Kind K>
bool Number<T, K>::sameValue(const Value& o) const noexcept {
  return value_ == static_cast<const Number&>(o).value_;
}

// The kind is mixed in, so an Int64 of 5 and a UInt64 of 5 feed different inputs to mix. Doubles
// are hashed by their bits, which is why zero needs its own case.
template <class T, Kind K>
KRHashCode Number<T, K>::valueHash() const noexcept {
  if constexpr (std::is_floating_point_v<T>) {
    if (value_ == 0) return mix(static_cast<uint64_t>(K));  // 0.0 and -0.0 are equal
    uint64_t bits;
    std::memcpy(&bits, &value_, sizeof bits);
    return mix(bits ^ static_cast<uint64_t>(K));
  } else {
    return mix(static_cast<uint64_t>(value_) ^ static_cast<uint64_t>(K));
  }
}

template <class T, Kind K>
void Number<T, K>::describe(std::string& out, unsigned) const {
  out += '<';
  out += typeOf(K)->name;
  out += ": ";
  if constexpr (K == Kind::Date) {
    appendDate(out, value_);
  } else {
    char buf[64];
    // to_chars ignores the locale and writes a double in the shortest form that reads back
    // exactly. It adds no NUL, so the text ends at result.ptr.
    auto result = std::to_chars(buf, buf + sizeof buf, value_);
    out.append(buf, result.ptr);
  }
  out += '>';
}

// The member templates are defined in this source file, so other files can link only against the
// instantiations listed here. A new number kind needs its own line.
template class Number<int64_t, Kind::Int64>;
template class Number<uint64_t, Kind::UInt64>;
template class Number<double, Kind::Double>;
template class Number<int64_t, Kind::Date>;

// The kind is not mixed in, so a String and a Data with equal bytes share a hash and must be told
// apart by comparison.
template <Kind K>
KRHashCode Bytes<K>::valueHash() const noexcept {
  return hashBytes(bytes_.data(), bytes_.size());
}

template <Kind K>
void Bytes<K>::describe(std::string& out, unsigned) const {
  if constexpr (K == Kind::String) {
    out += "<string: ";
    appendQuoted(out, bytes_);
    out += '>';
  } else {
    static const char kHex[] = "0123456789abcdef";
    // Long data is cut but keeps its true size: 40 bytes print as "40 bytes", 64 hex digits and
    // "...".
    constexpr size_t kShown = 32;
    out += "<data: ";
    out += std::to_string(bytes_.size());
    out += bytes_.size() == 1 ? " byte" : " bytes";
    if (!bytes_.empty()) out += ' ';
    for (size_t i = 0; i < bytes_.size() && i < kShown; ++i) {
      auto c = static_cast<unsigned char>(bytes_[i]);
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
    if (bytes_.size() > kShown) out += "...";
    out += '>';
  }
}

template class Bytes<Kind::String>;
template class Bytes<Kind::Data>;

KRHashCode UUID::valueHash() const noexcept { return hashBytes(bytes_, 16); }

void UUID::describe(std::string& out, unsigned) const {
  // The text takes 36 characters and a NUL.
  char buf[48];
  const uint8_t* b = bytes_;
  std::snprintf(buf, sizeof buf, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  out += "<uuid: ";
  out += buf;
  out += '>';
}

}  // namespace dwq

using namespace dwq;

dwq_object_t dwq_null_create(void) { return Null::shared(); }

dwq_object_t dwq_bool_create(bool value) { return Bool::shared(value); }
// False can also mean that the object is not a Bool, so check the type first where that matters.
bool dwq_bool_get_value(dwq_object_t object) {
  auto* b = valueAs<Bool>(object);
  return b && b->value();
}

dwq_object_t dwq_int64_create(int64_t value) { return new Int64(value); }
int64_t dwq_int64_get_value(dwq_object_t object) {
  auto* v = valueAs<Int64>(object);
  return v ? v->value() : 0;
}

dwq_object_t dwq_uint64_create(uint64_t value) { return new UInt64(value); }
uint64_t dwq_uint64_get_value(dwq_object_t object) {
  auto* v = valueAs<UInt64>(object);
  return v ? v->value() : 0;
}

dwq_object_t dwq_double_create(double value) { return new Double(value); }
double dwq_double_get_value(dwq_object_t object) {
  auto* v = valueAs<Double>(object);
  return v ? v->value() : 0;
}

dwq_object_t dwq_date_create(int64_t nanoseconds) { return new Date(nanoseconds); }
dwq_object_t dwq_date_create_from_current(void) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // The seconds are widened before multiplying, so the product is computed in 64 bits whatever the
  // width of time_t.
  return new Date(int64_t(now.tv_sec) * 1000000000 + now.tv_nsec);
}
int64_t dwq_date_get_value(dwq_object_t object) {
  auto* v = valueAs<Date>(object);
  return v ? v->value() : 0;
}

dwq_object_t dwq_string_create(const char* string) { return string ? new String(string) : nullptr; }
dwq_object_t dwq_string_create_with_length(const char* bytes, size_t length) {
  // A null pointer is accepted only with length 0, which gives an empty string.
  if (!bytes && length) return nullptr;
  std::string_view text(bytes ? bytes : "", length);
  // Text with an embedded NUL is refused, because readers of the C string pointer would see it cut
  // short.
  if (text.find('\0') != std::string_view::npos) return nullptr;
  return new String(text);
}
// The pointer belongs to the string value and must not be used after that value is gone.
const char* dwq_string_get_string_ptr(dwq_object_t object) {
  auto* v = valueAs<String>(object);
  return v ? v->bytes().c_str() : nullptr;
}
size_t dwq_string_get_length(dwq_object_t object) {
  auto* v = valueAs<String>(object);
  return v ? v->bytes().size() : 0;
}

dwq_object_t dwq_data_create(const void* bytes, size_t length) {
  if (!bytes && length) return nullptr;
  return new Data(std::string_view(static_cast<const char*>(bytes), bytes ? length : 0));
}
// The bytes belong to the Data object. Take their number from dwq_data_get_length, since data may
// contain zeros anywhere.
const void* dwq_data_get_bytes_ptr(dwq_object_t object) {
  auto* v = valueAs<Data>(object);
  return v ? v->bytes().data() : nullptr;
}
size_t dwq_data_get_length(dwq_object_t object) {
  auto* v = valueAs<Data>(object);
  return v ? v->bytes().size() : 0;
}

// A non-null pointer must lead to 16 readable bytes, as no length is passed.
dwq_object_t dwq_uuid_create(const uint8_t* bytes) { return bytes ? new UUID(bytes) : nullptr; }
const uint8_t* dwq_uuid_get_bytes(dwq_object_t object) {
  auto* v = valueAs<UUID>(object);
  return v ? v->bytes() : nullptr;
}
