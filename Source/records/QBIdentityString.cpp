// Identity strings: JSON string values, and the reading of the whole text
// (the writers' shapes directly, any other through the JSON reader).
#include "QBIdentityString.h"

#include <string_view>

#include "Kelvane/KRData.h"
#include "Kelvane/KRNumber.h"
#include "Ostrabase/RZJSONSerialization.h"

namespace Quaybell::Identity {

namespace {

kr::Ref<KRStringRef> stringOf(const std::string& text) {
  return kr::adopt(KRStringCreateWithBytes(nullptr, reinterpret_cast<const uint8_t*>(text.data()), KRIndex(text.size()),
                                           kKRStringEncodingUTF8, false));
}

// The value is borrowed from the dictionary, so it lasts only as long as the dictionary unless the
// caller takes a reference, as fieldsOf does. A key that is absent or holds another type gives
// null.
KRStringRef stringValue(KRDictionaryRef object, KRStringRef key) noexcept {
  return kr::as<kr::String>(static_cast<KRTypeRef>(KRDictionaryGetValue(object, key)));
}

// A value of another type counts as absent: "pt":"5" holds a string and so gives no number.
KRNumberRef numberValue(KRDictionaryRef object, KRStringRef key) noexcept {
  const auto* value = static_cast<const kr::Object*>(KRDictionaryGetValue(object, key));
  return value && value->typeID() == KRNumberGetTypeID() ? static_cast<KRNumberRef>(static_cast<KRTypeRef>(value))
                                                         : nullptr;
}

// The fixed shapes, one token at a time; any mismatch sends the text to the
// JSON reader. Only what the reader reads the same way is taken here:
// literal punctuation and blanks where the writers put them, string values
// (by the reader's own rules), and whole numbers without sign, fraction or
// leading zero that fit in 63 bits.
class FixedShape {
 public:
  explicit FixedShape(std::string_view text) : p_(reinterpret_cast<const uint8_t*>(text.data())), end_(p_ + text.size()) {}

  // The position moves only on a full match. That lets readFixedShape probe for an optional key
  // and, when it is not there, try the next literal at the same place.
  bool literal(std::string_view word) {
    if (size_t(end_ - p_) < word.size() || std::string_view(reinterpret_cast<const char*>(p_), word.size()) != word)
      return false;
    p_ += word.size();
    return true;
  }
  bool string(kr::Ref<KRStringRef>* out) {
    std::string text;
    // A count of zero used bytes means no string could be read here. After a success the position
    // is past the whole value, so the next token starts right behind it.
    const size_t used = RZJSONSerialization::readString(p_, size_t(end_ - p_), &text);
    if (!used) return false;
    p_ += used;
    *out = stringOf(text);
    return *out != nullptr;
  }
  // At most 18 digits are taken, and the largest such number, 10^18 - 1, is below 2^63, so the sum
  // cannot overflow.
  bool number(int64_t* out) {
    const uint8_t* start = p_;
    int64_t value = 0;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9' && p_ - start < 18) value = value * 10 + (*p_++ - '0');
    const ptrdiff_t digits = p_ - start;
    // Refuses no digits at all ("-1" stops at the sign), a leading zero ("07", while "0" passes)
    // and a 19th digit. For "1.5" it takes the 1, and the caller's next literal then fails on the
    // point.
    if (digits == 0 || (digits > 1 && *start == '0') || (p_ < end_ && *p_ >= '0' && *p_ <= '9')) return false;
    *out = value;
    return true;
  }
  bool atEnd() const { return p_ == end_; }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// {"v":N, ["p":S, "pt": N, ] ["b":S] [[,]"P":S] [,"it":N] } and nothing
// after: what the application and system bundle identities write.
bool readFixedShape(std::string_view text, Fields* fields) {
  FixedShape in(text);
  int64_t version = 0;
  // The version must be a number but its value is not looked at or kept.
  if (!in.literal("{\"v\":") || !in.number(&version) || !in.literal(",")) return false;
  if (in.literal("\"p\":")) {
    if (!in.string(&fields->persona) || !in.literal(", \"pt\": ") || !in.number(&fields->personaType) ||
        !in.literal(", "))
      return false;
    fields->hasPersonaType = true;
  }
  const bool hasIdentifier = in.literal("\"b\":");
  if (hasIdentifier && !in.string(&fields->bundleIdentifier)) return false;
  // The comma belongs to the path's token only when an identifier came before it.
  // {"v":1,"b":"x","P":"/y"} matches with the comma, {"v":1,"P":"/y"} without it.
  const bool hasPath = in.literal(hasIdentifier ? ",\"P\":" : "\"P\":");
  if (hasPath && !in.string(&fields->path)) return false;
  // At least one of identifier and path is needed here; a text with neither is left to the JSON
  // reader.
  if (!hasIdentifier && !hasPath) return false;
  if (in.literal(",\"it\":") && !in.number(&fields->kind)) return false;
  return in.literal("}") && in.atEnd();
}

}  // namespace

bool appendJSONString(std::string& out, KRStringRef text) {
  if (!text) return false;
  RZJSONSerialization::appendString(out, kr::utf8(text));
  return true;
}

kr::Ref<const kr::Object> parse(KRStringRef identityString, kr::Ref<const RZError>* error) {
  const std::string_view utf8 = kr::utf8(identityString);
  // The data borrows the string's bytes and, with the null deallocator, never frees them. It must
  // not outlive identityString, which holds here because it is dropped on return.
  kr::Ref<KRDataRef> data =
      kr::adopt(KRDataCreateWithBytesNoCopy(nullptr, reinterpret_cast<const uint8_t*>(utf8.data()),
                                            KRIndex(utf8.size()), kKRAllocatorNull));
  return RZJSONSerialization::JSONObjectWithData(data.get(), 0, error);
}

Shape read(KRStringRef identityString, Fields* fields, kr::Ref<const RZError>* error) {
  if (error) *error = nullptr;
  // A failed attempt may already have filled some fields, so it works on a local value. The
  // caller's fields are written only once the whole text has matched.
  Fields direct;
  if (readFixedShape(kr::utf8(identityString), &direct)) {
    *fields = std::move(direct);
    return Shape::Object;
  }
  kr::Ref<const kr::Object> parsed = parse(identityString, error);
  if (!parsed) return Shape::NotJSON;
  return fieldsOf(parsed.get(), fields) ? Shape::Object : Shape::NotObject;
}

bool fieldsOf(const kr::Object* parsed, Fields* fields) {
  KRDictionaryRef object = asObject(parsed);
  if (!object) return false;
  // Collected apart and moved out at the end, so keys missing from the object reset the caller's
  // fields to their defaults.
  Fields read;
  read.bundleIdentifier = kr::Ref<KRStringRef>(stringValue(object, KRSTR("b")));
  read.path = kr::Ref<KRStringRef>(stringValue(object, KRSTR("P")));
  read.persona = kr::Ref<KRStringRef>(stringValue(object, KRSTR("p")));
  if (KRNumberRef type = numberValue(object, KRSTR("pt"))) {
    read.hasPersonaType = true;
    if (KRNumberIsFloatType(type)) {
      double value = 0;
      KRNumberGetValue(type, kKRNumberFloat64Type, &value);
      // The range is tested before the cast because converting a double outside int64_t is
      // undefined; NaN fails the first comparison. So 3.0 is taken as 3, while 2.5 and 2^63 are
      // marked invalid and leave personaType at 0.
      read.personaTypeInvalid = !(value >= 0 && value < 9223372036854775808.0 && value == double(int64_t(value)));
      if (!read.personaTypeInvalid) read.personaType = int64_t(value);
    } else {
      KRNumberGetValue(type, kKRNumberSInt64Type, &read.personaType);
      // A negative whole number stays in personaType, unlike an invalid fraction, so
      // personaTypeInvalid has to be checked before the value is used.
      read.personaTypeInvalid = read.personaType < 0;
    }
  }
  if (KRNumberRef kind = numberValue(object, KRSTR("it"))) KRNumberGetValue(kind, kKRNumberSInt64Type, &read.kind);
  *fields = std::move(read);
  return true;
}

KRDictionaryRef asObject(const kr::Object* parsed) noexcept {
  return parsed && parsed->typeID() == KRDictionaryGetTypeID() ? static_cast<KRDictionaryRef>(static_cast<KRTypeRef>(parsed))
                                                               : nullptr;
}

}  // namespace Quaybell::Identity
