// Property-list objects to and from DWQ values, with serial numbers carried
// as marked dictionaries, and the debug text of DWQ values.
#include "DWQ/DWQCollections.h"
#include "DWQ/DWQConnection.h"
#include "DWQ/DWQDescriptors.h"
#include "DWQ/DWQErrors.h"
#include "DWQ/DWQValues.h"
#include "Kelvane/KRArray.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRDate.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRUUID.h"
#include "Quaybell/session/QBSessionProtocol.h"
#include "session/QBClientToServerConnection.h"
#include "session/QBSessionASNInternal.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

namespace {

// Converts property-list objects to DWQ values and back, and renders DWQ values as debug text.
// Both converters recurse through arrays and dictionaries and pass the leaves to a scalar helper.
// A serial number travels as a dictionary of three entries, told from ordinary ones by the UUID
// below, so both directions must use the same bytes. One element that cannot be converted makes
// the whole result null, so a caller does not receive a collection with silent holes. Converted
// objects belong to the caller.
constexpr uint8_t kASNMarker[16] = {0xC9, 0x61, 0x72, 0xA0, 0xCE, 0x74, 0x4D, 0x62,
                                    0xAF, 0xEF, 0xEC, 0xFE, 0x4D, 0x04, 0xD8, 0x27};

// Sole owner of one DWQ reference, so the early returns in the converters release half-built
// collections. Copying is deleted because two owners would release the same reference twice.
struct DWQRef {
  dwq_object_t p = nullptr;
  explicit DWQRef(dwq_object_t o) : p(o) {}
  ~DWQRef() { dwq_release(p); }
  DWQRef(const DWQRef&) = delete;
  DWQRef& operator=(const DWQRef&) = delete;
  // Hands the reference to the caller and clears p, so that the destructor no longer releases the
  // returned object.
  dwq_object_t leak() { return std::exchange(p, nullptr); }
};

// Nanoseconds since 1970 of a date, saturated.
int64_t nanosecondsOf(KRDateRef date) {
  // KR dates count from their own reference date, so the offset to 1970 is added here and
  // subtracted again in scalarToKR. The arithmetic is in doubles, so a present-day date does not
  // keep exact nanoseconds.
  const double seconds = KRDateGetAbsoluteTime(date) + kKRAbsoluteTimeIntervalSince1970;
  const double ns = seconds * 1e9;
  // True for NaN alone, which compares unequal to itself; such a date becomes 0, the start of
  // 1970.
  if (!(ns == ns)) return 0;
  // The limit lies just under 2^63 (about 9.223e18). Converting a double outside the int64_t range
  // is undefined in C++, so values must be clamped before the cast.
  if (ns >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (ns <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return int64_t(ns);
}

// Converts one leaf object to a new DWQ value. Null means the type has no counterpart here or the
// number fits neither integer form, and the calling converter passes that failure on.
dwq_object_t scalarToDWQ(KRTypeRef object) {
  const KRTypeID type = KRGetTypeID(object);
  if (type == KRStringGetTypeID()) {
    const std::string_view text = kr::utf8(static_cast<KRStringRef>(object));
    return dwq_string_create_with_length(text.data(), text.size());
  }
  if (type == KRBooleanGetTypeID()) return dwq_bool_create(KRBooleanGetValue(static_cast<KRBooleanRef>(object)));
  if (type == KRNumberGetTypeID()) {
    auto number = static_cast<KRNumberRef>(object);
    if (KRNumberIsFloatType(number)) {
      double value = 0;
      KRNumberGetValue(number, kKRNumberFloat64Type, &value);
      return dwq_double_create(value);
    }
    // Signed is tried first, so 5 travels as int64 and uint64 is left for what the signed read
    // refuses, such as 2^63. A receiver must therefore not expect uint64 merely because a number
    // is positive.
    int64_t value = 0;
    if (KRNumberGetValue(number, kKRNumberSInt64Type, &value)) return dwq_int64_create(value);
    uint64_t big = 0;
    if (_KRNumberGetUInt64Value(number, &big)) return dwq_uint64_create(big);
    return nullptr;
  }
  if (type == KRDataGetTypeID()) {
    auto data = static_cast<KRDataRef>(object);
    return dwq_data_create(KRDataGetBytePtr(data), size_t(KRDataGetLength(data)));
  }
  if (type == KRDateGetTypeID()) return dwq_date_create(nanosecondsOf(static_cast<KRDateRef>(object)));
  if (type == KRUUIDGetTypeID()) {
    const KRUUIDBytes bytes = KRUUIDGetUUIDBytes(static_cast<KRUUIDRef>(object));
    return dwq_uuid_create(&bytes.byte0);
  }
  if (type == KRNullGetTypeID()) return dwq_null_create();
  return nullptr;
}

// The reverse of scalarToDWQ, returning a reference the caller must release. The shared null and
// boolean constants are retained for that reason, so they can be treated like newly made objects.
// Types without a branch, such as connections or file descriptors, give null.
KRTypeRef scalarToKR(dwq_object_t object) {
  const dwq_type_t type = dwq_get_type(object);
  if (type == DWQ_TYPE_NULL) return KRRetain(kKRNull);
  if (type == DWQ_TYPE_BOOL) return KRRetain(dwq_bool_get_value(object) ? kKRBooleanTrue : kKRBooleanFalse);
  if (type == DWQ_TYPE_INT64) {
    const int64_t value = dwq_int64_get_value(object);
    return KRNumberCreate(nullptr, kKRNumberSInt64Type, &value);
  }
  if (type == DWQ_TYPE_UINT64) return _KRNumberCreateWithUInt64(nullptr, dwq_uint64_get_value(object));
  if (type == DWQ_TYPE_DOUBLE) {
    const double value = dwq_double_get_value(object);
    return KRNumberCreate(nullptr, kKRNumberFloat64Type, &value);
  }
  if (type == DWQ_TYPE_DATE) {
    const double seconds = double(dwq_date_get_value(object)) / 1e9 - kKRAbsoluteTimeIntervalSince1970;
    return KRDateCreate(nullptr, seconds);
  }
  if (type == DWQ_TYPE_STRING) {
    return KRStringCreateWithBytes(nullptr, reinterpret_cast<const uint8_t*>(dwq_string_get_string_ptr(object)),
                                   KRIndex(dwq_string_get_length(object)), kKRStringEncodingUTF8, false);
  }
  if (type == DWQ_TYPE_DATA) {
    return KRDataCreate(nullptr, static_cast<const uint8_t*>(dwq_data_get_bytes_ptr(object)),
                        KRIndex(dwq_data_get_length(object)));
  }
  if (type == DWQ_TYPE_UUID) {
    KRUUIDBytes bytes;
    // Copied into a local because KRUUIDCreateFromUUIDBytes takes the bytes as a structure, not
    // through a pointer.
    std::memcpy(&bytes, dwq_uuid_get_bytes(object), sizeof bytes);
    return KRUUIDCreateFromUUIDBytes(nullptr, bytes);
  }
  return nullptr;
}

// Requires exactly three entries, so a larger dictionary that happens to hold the marker stays an
// ordinary one. The type is tested before the bytes are read, since only a UUID value has 16 bytes
// to compare. The high and low entries are not examined here.
bool isASNMarkerDictionary(dwq_object_t dictionary) {
  if (dwq_dictionary_get_count(dictionary) != 3) return false;
  dwq_object_t marker = dwq_dictionary_get_value(dictionary, kQBWireASNMarkerKey);
  return dwq_get_type(marker) == DWQ_TYPE_UUID && std::memcmp(dwq_uuid_get_bytes(marker), kASNMarker, 16) == 0;
}

}  // namespace

// A null requiredType accepts any type. The requirement applies to the outermost object alone:
// elements are converted with none, so an array may mix types.
dwq_object_t _MyKRDWQCreateDWQObjectFromKRObject(KRTypeRef object, dwq_type_t requiredType) {
  if (!object) return nullptr;
  const KRTypeID type = KRGetTypeID(object);
  if (type == KRArrayGetTypeID()) {
    if (requiredType && requiredType != DWQ_TYPE_ARRAY) return nullptr;
    auto array = static_cast<KRArrayRef>(object);
    DWQRef result(dwq_array_create(nullptr, 0));
    const KRIndex count = KRArrayGetCount(array);
    for (KRIndex i = 0; i < count; ++i) {
      DWQRef element(_MyKRDWQCreateDWQObjectFromKRObject(KRArrayGetValueAtIndex(array, i), nullptr));
      if (!element.p) return nullptr;
      // The array keeps its own reference to the value, so element can release its one at the end
      // of each pass.
      dwq_array_append_value(result.p, element.p);
    }
    return result.leak();
  }
  if (type == KRDictionaryGetTypeID()) {
    if (requiredType && requiredType != DWQ_TYPE_DICTIONARY) return nullptr;
    auto dictionary = static_cast<KRDictionaryRef>(object);
    const KRIndex count = KRDictionaryGetCount(dictionary);
    std::vector<const void*> keys(static_cast<size_t>(count)), values(static_cast<size_t>(count));
    KRDictionaryGetKeysAndValues(dictionary, keys.data(), values.data());
    DWQRef result(dwq_dictionary_create(nullptr, nullptr, 0));
    for (KRIndex i = 0; i < count; ++i) {
      KRTypeRef key = keys[size_t(i)];
      // A bad key or value only leaves the loop; the count comparison below turns that into null.
      // If the second of three entries fails, the result holds 1 entry against 3.
      if (!key || KRGetTypeID(key) != KRStringGetTypeID()) break;
      const std::string text(kr::utf8(static_cast<KRStringRef>(key)));
      // DWQ keys are C strings, so a key with an embedded zero byte would be cut short there and
      // could collide with another key.
      if (text.find('\0') != std::string::npos) break;
      DWQRef value(_MyKRDWQCreateDWQObjectFromKRObject(values[size_t(i)], nullptr));
      if (!value.p) break;
      dwq_dictionary_set_value(result.p, text.c_str(), value.p);
    }
    // Also catches two keys that end up as the same text, since the second would replace the first
    // and leave the count short.
    if (dwq_dictionary_get_count(result.p) != size_t(count)) return nullptr;
    return result.leak();
  }
  if (type == _QBASNGetTypeID()) {
    uint32_t high = 0, low = 0;
    (void)_QBASNExtractHighAndLowParts(object, &high, &low);
    // The pair (0, 2) means the current application and would point to the receiver once it left
    // this process. It is replaced by 1 and the process ID, so process 4321 sends high 1 and low
    // 4321.
    if (high == 0 && low == 2) {
      high = 1;
      low = uint32_t(::getpid());
    }
    DWQRef result(dwq_dictionary_create(nullptr, nullptr, 0));
    dwq_dictionary_set_uuid(result.p, kQBWireASNMarkerKey, kASNMarker);
    dwq_dictionary_set_uint64(result.p, kQBWireASNHighKey, high);
    dwq_dictionary_set_uint64(result.p, kQBWireASNLowKey, low);
    return result.leak();
  }
  dwq_object_t converted = scalarToDWQ(object);
  // Scalars are checked after conversion because the DWQ type of a number depends on its value,
  // int64 or uint64. The refused value is released here, as nobody else holds it.
  if (converted && requiredType && dwq_get_type(converted) != requiredType) {
    dwq_release(converted);
    return nullptr;
  }
  return converted;
}

// A requiredTypeID of 0 accepts any type, and as in the other direction elements carry no
// requirement. Arrays and dictionaries are filled in mutable form and returned as immutable
// copies; the mutable one is released by its Ref on every path.
KRTypeRef _MyKRDWQCreateKRObjectFromDWQObject(dwq_object_t object, KRTypeID requiredTypeID) {
  if (!object) return nullptr;
  const dwq_type_t type = dwq_get_type(object);
  if (type == DWQ_TYPE_ARRAY) {
    if (requiredTypeID && requiredTypeID != KRArrayGetTypeID()) return nullptr;
    const size_t count = dwq_array_get_count(object);
    // Refuses absurd counts before they are cast to KRIndex and used as a capacity.
    if (count >= (size_t(1) << 59)) return nullptr;
    kr::Ref<KRMutableArrayRef> result = kr::adopt(KRArrayCreateMutable(nullptr, KRIndex(count), &kKRTypeArrayCallBacks));
    for (size_t i = 0; i < count; ++i) {
      KRTypeRef element = _MyKRDWQCreateKRObjectFromDWQObject(dwq_array_get_value(object, i), 0);
      if (!element) return nullptr;
      KRArrayAppendValue(result.get(), element);
      // The array retained the element when it was appended, so the reference from the conversion
      // is given up here.
      KRRelease(element);
    }
    return KRArrayCreateCopy(nullptr, result.get());
  }
  if (type == DWQ_TYPE_DICTIONARY) {
    if (requiredTypeID && requiredTypeID != KRDictionaryGetTypeID() && requiredTypeID != _QBASNGetTypeID()) return nullptr;
    const size_t count = dwq_dictionary_get_count(object);
    if (count >= (size_t(1) << 58)) return nullptr;
    // Tested before the general case, so a marked dictionary comes back as a serial number and not
    // as a dictionary. A caller that requires a plain dictionary gets null for it, and one that
    // requires a serial number gets null for an unmarked dictionary.
    if (isASNMarkerDictionary(object)) {
      if (requiredTypeID && requiredTypeID != _QBASNGetTypeID()) return nullptr;
      // High 1 and low 4321 pack to 4294971617. The low entry is cut to 32 bits first, so an
      // oversized one cannot spill into the high half.
      const uint64_t packed = (dwq_dictionary_get_uint64(object, kQBWireASNHighKey) << 32) |
                              uint32_t(dwq_dictionary_get_uint64(object, kQBWireASNLowKey));
      return _QBASNCreateWithUInt64(nullptr, packed);
    }
    if (requiredTypeID == _QBASNGetTypeID()) return nullptr;
    kr::Ref<KRMutableDictionaryRef> result = kr::adopt(KRDictionaryCreateMutable(
        nullptr, KRIndex(count), &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
    // The callback returns false to stop at the first key or value that cannot be converted, and
    // that result is what rejects the partly filled dictionary below.
    const bool all = dwq_dictionary_apply(object, [&](const char* key, dwq_object_t value) {
      kr::Ref<KRStringRef> name = kr::adopt(KRStringCreateWithBytes(
          nullptr, reinterpret_cast<const uint8_t*>(key), KRIndex(std::strlen(key)), kKRStringEncodingUTF8, false));
      if (!name) return false;
      KRTypeRef converted = _MyKRDWQCreateKRObjectFromDWQObject(value, 0);
      if (!converted) return false;
      KRDictionarySetValue(result.get(), name.get(), converted);
      KRRelease(converted);
      return true;
    });
    if (!all) return nullptr;
    return KRDictionaryCreateCopy(nullptr, result.get());
  }
  KRTypeRef converted = scalarToKR(object);
  if (converted && requiredTypeID && KRGetTypeID(converted) != requiredTypeID) {
    KRRelease(converted);
    return nullptr;
  }
  return converted;
}

// ---- Debug text -------------------------------------------------------------

namespace {

// Takes a length instead of relying on a terminator, so a zero byte inside the text is shown as
// \x00 and does not end it.
void appendQuoted(std::string& out, const char* text, size_t length) {
  out.push_back('"');
  for (size_t i = 0; i < length; ++i) {
    // Made unsigned so that bytes from 0x80 up do not count as negative and fall under the 0x20
    // test; they pass through unchanged, which keeps UTF-8 text readable.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\x%02x", c);
          out += escape;
        } else {
          out.push_back(char(c));
        }
    }
  }
  out.push_back('"');
}

// Two lower-case digits per byte, high half first and without separators: 0x3f gives 3f.
void appendHex(std::string& out, const uint8_t* bytes, size_t length) {
  static const char digits[] = "0123456789abcdef";
  for (size_t i = 0; i < length; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
}

// Appends to one shared string and recurses for elements, so nested values cost no temporary
// texts. A null object gets a text of its own before its type is asked for.
void describe(std::string& out, dwq_object_t object) {
  if (!object) {
    out += "(NULL element)";
    return;
  }
  const dwq_type_t type = dwq_get_type(object);
  if (type == DWQ_TYPE_NULL) out += "null";
  else if (type == DWQ_TYPE_BOOL) out += dwq_bool_get_value(object) ? "true" : "false";
  else if (type == DWQ_TYPE_DATA) appendHex(out, static_cast<const uint8_t*>(dwq_data_get_bytes_ptr(object)), dwq_data_get_length(object));
  else if (type == DWQ_TYPE_INT64) out += std::to_string(dwq_int64_get_value(object));
  else if (type == DWQ_TYPE_UINT64) out += std::to_string(dwq_uint64_get_value(object));
  else if (type == DWQ_TYPE_DOUBLE) {
    char number[64];
    // %g shows six significant digits, so 1234567.0 prints as 1.23457e+06; the text is not fit for
    // reading the value back.
    std::snprintf(number, sizeof number, "%g", dwq_double_get_value(object));
    out += number;
  } else if (type == DWQ_TYPE_STRING) appendQuoted(out, dwq_string_get_string_ptr(object), dwq_string_get_length(object));
  else if (type == DWQ_TYPE_ARRAY) {
    out.push_back('[');
    bool first = true;
    dwq_array_apply(object, [&](size_t, dwq_object_t value) {
      if (!first) out.push_back(',');
      first = false;
      describe(out, value);
      return true;
    });
    out.push_back(']');
  } else if (type == DWQ_TYPE_DICTIONARY) {
    // Entries are collected and sorted by key so that equal dictionaries give equal text whatever
    // order DWQ visits them in. The values are borrowed from the dictionary, which outlives this
    // vector.
    std::vector<std::pair<std::string, dwq_object_t>> entries;
    dwq_dictionary_apply(object, [&](const char* key, dwq_object_t value) {
      entries.emplace_back(key, value);
      return true;
    });
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out.push_back('{');
    bool first = true;
    for (const auto& [key, value] : entries) {
      if (!first) out.push_back(' ');
      first = false;
      out += key;
      out.push_back('=');
      describe(out, value);
    }
    out.push_back('}');
  } else if (type == DWQ_TYPE_DATE) {
    const int64_t ns = dwq_date_get_value(object);
    // Rounds down instead of toward zero, which matters before 1970: -1 ns divides to 0 with a
    // negative remainder, so it becomes second -1 and prints as 1969/12/31 23:59:59. The fraction
    // of a second is dropped, and the text is UTC.
    const time_t seconds = time_t(ns / 1000000000 - (ns % 1000000000 < 0 ? 1 : 0));
    struct tm parts;
    gmtime_r(&seconds, &parts);
    char text[64];
    std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    out += text;
  } else if (type == DWQ_TYPE_ERROR) {
    const char* text = dwq_error_get_description(object);
    out += "(Error ";
    out += text ? text : "";
    out += ")";
  } else if (type == DWQ_TYPE_CONNECTION) {
    // The description is a copy owned by this code, hence the free once it has been appended.
    char* text = dwq_copy_description(object);
    out += "(Connection) ";
    out += text ? text : "";
    std::free(text);
  } else if (type == DWQ_TYPE_UUID) {
    out += "UUID:$";
    appendHex(out, dwq_uuid_get_bytes(object), 16);
  } else if (type == DWQ_TYPE_FD) out += "FD:";
  else if (type == DWQ_TYPE_SHMEM) out += "SharedMemory:";
  else {
    // Types without a branch above fall back to DWQ's own description, so a new type still shows
    // up in the text.
    char* text = dwq_copy_description(object);
    out += "dwq object:";
    out += text ? text : "";
    std::free(text);
  }
}

}  // namespace

std::string dwqAsString(dwq_object_t object) {
  std::string out;
  describe(out, object);
  return out;
}
