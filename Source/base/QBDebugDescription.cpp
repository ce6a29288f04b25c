// QBDebugDescription.cpp — asString.
#include "base/QBDebugDescription.h"

#include "Quaybell/base/QBASN.h"

#include "Kelvane/Kelvane.h"
#include "Ostrabase/RZError.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <vector>

namespace Quaybell {
namespace {

// Compared with the depth of write, where the outermost value has depth 0. Collections at depths 0
// to 511 are written out and one at depth 512 becomes "…".
constexpr int kMaxDepth = 512;

// Appends the text of a value to a string owned by the caller, which must outlive the writer.
// write picks the form by type, and the container forms call it again with a greater depth, so the
// depth limit holds across mixed nesting of arrays, dictionaries, sets, URLs and errors.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void write(KRTypeRef value, int depth) {
    if (!value) {
      out_ += "[ NULL ] ";
      return;
    }
    const KRTypeID type = KRGetTypeID(value);
    // Strings are handled before the depth limit, so text is written in full at any depth. The
    // fallback at the end of this method relies on strings being handled directly: it writes a
    // description string and so ends after one more call.
    if (type == KRStringGetTypeID()) return writeString(static_cast<KRStringRef>(value));
    if (depth >= kMaxDepth &&
        (type == KRArrayGetTypeID() || type == KRDictionaryGetTypeID() || type == KRSetGetTypeID())) {
      out_ += "…";
      return;
    }
    if (type == KRArrayGetTypeID()) return writeArray(static_cast<KRArrayRef>(value), depth);
    if (type == KRDictionaryGetTypeID()) return writeDictionary(static_cast<KRDictionaryRef>(value), depth);
    if (type == KRSetGetTypeID()) return writeSet(static_cast<KRSetRef>(value), depth);
    if (type == KRDataGetTypeID()) return writeData(static_cast<KRDataRef>(value));
    if (type == KRDateGetTypeID()) return writeDate(static_cast<KRDateRef>(value));
    if (type == KRNumberGetTypeID()) return writeNumber(static_cast<KRNumberRef>(value));
    if (type == KRBooleanGetTypeID()) {
      out_ += KRBooleanGetValue(static_cast<KRBooleanRef>(value)) ? "true" : "false";
      return;
    }
    if (type == KRURLGetTypeID()) return writeURL(static_cast<KRURLRef>(value), depth);
    if (const RZError* error = rz::cast<RZError>(static_cast<const kr::Object*>(value)))
      return writeError(error, depth);
    if (type == KRNullGetTypeID()) {
      out_ += "kKRNULL";
      return;
    }
    if (type == _QBASNGetTypeID()) return writeASN(value);
    // The description is a new object owned here, and it is released after its text has been
    // appended.
    kr::Ref<KRStringRef> description = kr::adopt(KRCopyDescription(value));
    write(description.get(), depth + 1);
  }

 private:
  void writeString(KRStringRef s) {
    // Every string holds valid UTF-8 directly, so the text is never lost.
    out_ += '"';
    out_ += kr::utf8(s);
    out_ += '"';
  }

  void writeList(const std::vector<const void*>& values, int depth) {
    for (size_t i = 0; i < values.size(); ++i) {
      if (i) out_ += ", ";
      write(values[i], depth + 1);
    }
  }

  // Sorts the values by plain string order when every one is a string.
  static void sortIfAllStrings(std::vector<const void*>& values) {
    // One null or non-string member leaves the whole list in the container's own order, since no
    // common order is defined for mixed kinds. The null test must precede KRGetTypeID.
    const KRTypeID stringType = KRStringGetTypeID();
    for (const void* v : values)
      if (!v || KRGetTypeID(v) != stringType) return;
    std::stable_sort(values.begin(), values.end(), [](const void* a, const void* b) {
      return KRStringCompare(static_cast<KRStringRef>(a), static_cast<KRStringRef>(b), 0) == kKRCompareLessThan;
    });
  }

  void writeArray(KRArrayRef array, int depth) {
    std::vector<const void*> values(static_cast<size_t>(KRArrayGetCount(array)));
    // The values are borrowed; the array keeps them alive while they are written. They are not
    // sorted, because the order of an array is part of its content.
    KRArrayGetValues(array, KRRangeMake(0, static_cast<KRIndex>(values.size())), values.data());
    out_ += "( ";
    writeList(values, depth);
    out_ += ")";
  }

  void writeSet(KRSetRef set, int depth) {
    std::vector<const void*> values(static_cast<size_t>(KRSetGetCount(set)));
    KRSetGetValues(set, values.data());
    sortIfAllStrings(values);
    out_ += "((";
    writeList(values, depth);
    out_ += "))";
  }

  void writeDictionary(KRDictionaryRef dict, int depth) {
    const auto count = static_cast<size_t>(KRDictionaryGetCount(dict));
    std::vector<const void*> keys(count);
    // Only the keys are fetched. Each value is looked up by its key after sorting, so pairs stay
    // together without moving two lists in step.
    KRDictionaryGetKeysAndValues(dict, keys.data(), nullptr);
    sortIfAllStrings(keys);
    out_ += "{ ";
    for (size_t i = 0; i < count; ++i) {
      if (i) out_ += ", ";
      write(keys[i], depth + 1);
      out_ += "=";
      write(KRDictionaryGetValue(dict, keys[i]), depth + 1);
    }
    out_ += " }";
  }

  void writeData(KRDataRef data) {
    static const char kDigits[] = "0123456789ABCDEF";
    const uint8_t* bytes = KRDataGetBytePtr(data);
    const KRIndex length = KRDataGetLength(data);
    // Room for the "$" and two digits per byte, so a large block does not make the string grow
    // again and again.
    out_.reserve(out_.size() + 1 + 2 * static_cast<size_t>(length));
    out_ += '$';
    for (KRIndex i = 0; i < length; ++i) {
      // High half first: the byte 0xAF gives "A" and then "F".
      out_ += kDigits[bytes[i] >> 4];
      out_ += kDigits[bytes[i] & 0xF];
    }
  }

  void writeDate(KRDateRef date) {
    const KRAbsoluteTime at = KRDateGetAbsoluteTime(date);
    // Positive for a date in the future, negative for one in the past. With 90.2 the prefix is "90
    // seconds from now, ", with -0.4 it is "now-ish ", and beyond 300 seconds either way there is
    // none.
    const double d = at - KRAbsoluteTimeGetCurrent();
    char text[96];
    if (d >= -1 && d <= 0) {
      out_ += "now-ish ";
    } else if (d > 0 && d <= 1) {
      out_ += "soon-ish ";
    } else if (d > 1 && d <= 300) {
      std::snprintf(text, sizeof text, "%.0f seconds from now, ", std::round(d));
      out_ += text;
    } else if (d < -1 && -d <= 300) {
      std::snprintf(text, sizeof text, "%.0f seconds ago, ", std::round(-d));
      out_ += text;
    }
    // floor keeps times before 1970 in the second that contains them: -0.5 becomes -1, where a
    // plain cast would give 0.
    const double unixTime = std::floor(at + kKRAbsoluteTimeIntervalSince1970);
    // A NaN or infinite date matches none of the ranges above either, so it leaves no text at all.
    if (!std::isfinite(unixTime)) return;
    struct tm parts = {};
    // Converting a double that the integer type cannot hold is undefined, so the value is clamped
    // before the cast.
    const auto seconds = static_cast<time_t>(std::clamp(unixTime, -67767976233316800.0, 67767976233316800.0));
    if (!localtime_r(&seconds, &parts)) return;
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024/01.
    std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    out_ += text;
  }

  void writeNumber(KRNumberRef number) {
    const KRNumberType kind = KRNumberGetType(number);
    // The stored kind picks the form, not the value: a 1 stored as a double prints as "1.00000",
    // one stored as an integer as "1". Kinds without a case are written as raw bytes.
    switch (kind) {
      case kKRNumberSInt8Type:
      case kKRNumberSInt16Type:
      case kKRNumberSInt32Type:
      case kKRNumberCharType:
      case kKRNumberShortType:
      case kKRNumberIntType:
      case kKRNumberLongType:
        return writeInteger<int32_t>(number, kKRNumberSInt32Type);
      case kKRNumberSInt64Type:
      case kKRNumberLongLongType:
      case kKRNumberKRIndexType:
        return writeInteger<int64_t>(number, kKRNumberSInt64Type);
      case kKRNumberFloat32Type:
      case kKRNumberFloatType:
        return writeFloat<float>(number, kKRNumberFloat32Type);
      case kKRNumberFloat64Type:
      case kKRNumberDoubleType:
        return writeFloat<double>(number, kKRNumberFloat64Type);
      default:
        return writeNumberBytes(number, kind);
    }
  }

  // Decimal; nothing when the value does not fit T.
  template <class T>
  void writeInteger(KRNumberRef number, KRNumberType readAs) {
    T v = 0;
    if (KRNumberGetValue(number, readAs, &v)) out_ += std::to_string(v);
  }

  // Default stream notation with the decimal point always shown ("%#g");
  // "NAN" when the value cannot be read as T.
  template <class T>
  void writeFloat(KRNumberRef number, KRNumberType readAs) {
    T v = 0;
    if (!KRNumberGetValue(number, readAs, &v)) {
      out_ += "NAN";
      return;
    }
    char text[64];
    // Six significant digits, trailing zeros kept: 0.5 prints as "0.500000".
    std::snprintf(text, sizeof text, "%#g", static_cast<double>(v));
    out_ += text;
  }

  // "0x" and the value's bytes in its own kind, most significant first,
  // leading zero bytes skipped.
  void writeNumberBytes(KRNumberRef number, KRNumberType kind) {
    static const char kDigits[] = "0123456789ABCDEF";
    uint8_t bytes[16] = {};
    const auto size = static_cast<size_t>(std::clamp<KRIndex>(KRNumberGetByteSize(number), 0, sizeof bytes));
    KRNumberGetValue(number, kind, bytes);
    out_ += "0x";
    bool any = false;
    // Zero bytes are skipped only until the first nonzero one. The stored bytes 00 12 00 00 give
    // "0x1200": the two zeros at the top are dropped, the one below 12 is kept. The loop form also
    // copes with a size of 0.
    for (size_t i = size; i-- > 0;) {  // the host is little-endian: the last byte is the most significant
      if (!any && bytes[i] == 0) continue;
      any = true;
      out_ += kDigits[bytes[i] >> 4];
      out_ += kDigits[bytes[i] & 0xF];
    }
    // A value of zero had all its bytes skipped and still needs a digit, giving "0x0".
    if (!any) out_ += "0";
  }

  void writeURL(KRURLRef url, int depth) {
    write(KRURLGetString(url), depth + 1);
    if (KRURLRef base = KRURLGetBaseURL(url)) {
      out_ += " base:";
      // The base goes through write as well, so a base that has a base of its own shows that one
      // too.
      write(base, depth + 1);
    }
  }

  void writeError(const RZError* error, int depth) {
    out_ += "ERROR:";
    write(error->domain(), depth + 1);
    out_ += " #";
    out_ += std::to_string(static_cast<int32_t>(error->code()));
    // An empty dictionary is treated like a missing one, so an error without details ends after
    // its code.
    if (KRDictionaryRef userInfo = error->userInfo(); userInfo && KRDictionaryGetCount(userInfo) > 0) {
      out_ += " ";
      write(userInfo, depth + 1);
    }
  }

  void writeASN(KRTypeRef asn) {
    uint32_t high = 0, low = 0;
    char text[48];
    // A failed extraction gets a text of its own, so it cannot be mistaken for a number whose
    // parts are both 0, which prints as "ASN:0x0-0x0:".
    if (_QBASNExtractHighAndLowParts(asn, &high, &low))
      std::snprintf(text, sizeof text, "ASN:0x%" PRIx32 "-0x%" PRIx32 ":", high, low);
    else
      std::snprintf(text, sizeof text, "ASN:0x0-0x0-InvalidASN");
    out_ += text;
  }

  std::string& out_;
};

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "writeNumberBytes reads the value's bytes little-endian");

}  // namespace

std::string asString(KRTypeRef value) {
  std::string out;
  Writer(out).write(value, 0);
  return out;
}

}  // namespace Quaybell
