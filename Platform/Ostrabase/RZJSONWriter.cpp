// Writing JSON text: compact, byte-stable, numbers exact.
#include "Ostrabase/RZJSONSerialization.h"

#include "Ostrabase/RZClass.h"
#include "RZInternal.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Turns an object tree into JSON text by recursive descent. dataWithJSONObject checks the
// top-level type, then hands the tree to a Writer, whose write picks a form by class and calls
// array and dictionary, which call write again one level deeper. Everything is appended to one
// shared buffer, so the text comes out in visiting order. The first problem stores a message and
// returns false through every level; the partial text is then dropped and the message becomes the
// caller's RZError. A Writer serves one tree, since neither its text nor its problem is ever
// reset.
class Writer {
 public:
  explicit Writer(RZJSONWritingOptions options) : sorted_((options & RZJSONWritingSortedKeys) != 0) {}

  bool write(const kr::Object* obj, int depth);
  const std::string& text() const { return out_; }
  const std::string& problem() const { return problem_; }

 private:
  // Returns false so that callers can record the problem and leave in one statement.
  bool fail(std::string problem) {
    problem_ = std::move(problem);
    return false;
  }
  void string(std::string_view s);
  bool number(KRNumberRef n);
  bool array(KRArrayRef a, int depth);
  bool dictionary(KRDictionaryRef d, int depth);

  bool sorted_;
  std::string out_;
  std::string problem_;
};

void Writer::string(std::string_view s) { RZJSONSerialization::appendString(out_, s); }

bool Writer::number(KRNumberRef n) {
  // 64 bytes hold the longest results: 20 characters for an int64_t and 24 for a double in
  // shortest form. That is why the error code of to_chars is not looked at.
  char buf[64];
  std::to_chars_result r;
  if (!KRNumberIsFloatType(n)) {
    int64_t v = 0;
    KRNumberGetValue(n, kKRNumberSInt64Type, &v);
    r = std::to_chars(buf, buf + sizeof buf, v);
  } else {
    double d = 0;
    KRNumberGetValue(n, kKRNumberFloat64Type, &d);
    // JSON has no spelling for NaN or infinity, so the whole write fails.
    if (!std::isfinite(d)) return fail("Invalid number value (NaN or infinity) in JSON write");
    // The width matters for the digits: a float 0.1 widened to double would print as
    // 0.10000000149011612, but as a float it prints as 0.1.
    KRNumberType type = KRNumberGetType(n);
    if (type == kKRNumberFloat32Type || type == kKRNumberFloatType)
      r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(d));  // the float's own shortest form
    else
      r = std::to_chars(buf, buf + sizeof buf, d);
  }
  // to_chars adds no terminating zero; r.ptr marks the end of the digits.
  out_.append(buf, r.ptr);
  return true;
}

bool Writer::array(KRArrayRef a, int depth) {
  out_ += '[';
  KRIndex count = KRArrayGetCount(a);
  for (KRIndex i = 0; i < count; ++i) {
    if (i) out_ += ',';
    if (!write(static_cast<const kr::Object*>(KRArrayGetValueAtIndex(a, i)), depth + 1)) return false;
  }
  out_ += ']';
  return true;
}

bool Writer::dictionary(KRDictionaryRef d, int depth) {
  KRIndex count = KRDictionaryGetCount(d);
  std::vector<const void*> keys(static_cast<size_t>(count)), values(static_cast<size_t>(count));
  KRDictionaryGetKeysAndValues(d, keys.data(), values.data());
  // Positions are sorted instead of the keys, so each key stays paired with its value. With keys
  // {b, a} the order becomes {1, 0}, and a is written with values[1].
  std::vector<size_t> order(keys.size());
  for (size_t i = 0; i < order.size(); ++i) {
    order[i] = i;
    if (!rz::isKindOf(static_cast<const kr::Object*>(keys[i]), RZClass::string()))
      return fail("Invalid (non-string) key in JSON dictionary");
  }
  if (sorted_)  // UTF-8 byte order is code-point order
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
      // The comparison knows no locale or numeric order: "Z" comes before "a", and "a10" before
      // "a9".
      return kr::utf8(static_cast<KRStringRef>(keys[x])) < kr::utf8(static_cast<KRStringRef>(keys[y]));
    });
  out_ += '{';
  for (size_t i = 0; i < order.size(); ++i) {
    if (i) out_ += ',';
    string(kr::utf8(static_cast<KRStringRef>(keys[order[i]])));
    out_ += ':';
    if (!write(static_cast<const kr::Object*>(values[order[i]]), depth + 1)) return false;
  }
  out_ += '}';
  return true;
}

bool Writer::write(const kr::Object* obj, int depth) {
  // The top-level object has depth 0, and a value at exactly kMaxDepth is still accepted. The
  // limit also bounds the recursion.
  if (depth > RZJSONSerialization::kMaxDepth) return fail("JSON write nests deeper than 512 levels");
  const RZClass* cls = rz::classOf(obj);
  if (!cls) return fail(obj ? "Invalid type in JSON write (" + rz::detail::describe(obj) + ")" : "Null value in JSON write");
  if (cls->isSubclassOfClass(RZClass::string())) {
    string(kr::utf8(rz::handle<KRStringRef>(obj)));
  } else if (cls == RZClass::number()) {
    // Booleans share the number class, so the type ID has to be tested first; otherwise true would
    // be handled as a number.
    if (obj->typeID() == KRBooleanGetTypeID())
      out_ += KRBooleanGetValue(rz::handle<KRBooleanRef>(obj)) ? "true" : "false";
    else if (!number(rz::handle<KRNumberRef>(obj)))
      return false;
  } else if (cls == RZClass::null()) {
    out_ += "null";
  } else if (cls->isSubclassOfClass(RZClass::array())) {
    return array(rz::handle<KRArrayRef>(obj), depth);
  } else if (cls->isSubclassOfClass(RZClass::dictionary())) {
    return dictionary(rz::handle<KRDictionaryRef>(obj), depth);
  } else {
    return fail(std::string("Invalid type in JSON write (") + cls->name() + ")");
  }
  return true;
}

}  // namespace

kr::Ref<KRDataRef> RZJSONSerialization::dataWithJSONObject(const kr::Object* obj, RZJSONWritingOptions options,
                                                           kr::Ref<const RZError>* error) {
  Writer writer(options);
  // FragmentsAllowed lifts only this top-level test. write still rejects types that have no JSON
  // form.
  const bool topAllowed = (options & RZJSONWritingFragmentsAllowed) || rz::isKindOf(obj, RZClass::array()) ||
                          rz::isKindOf(obj, RZClass::dictionary());
  if (!topAllowed || !writer.write(obj, 0)) {
    std::string problem = topAllowed ? writer.problem() : "Invalid top-level type in JSON write";
    if (error) *error = RZError::errorWithDomain(RZMochrelErrorDomain, RZPropertyListWriteInvalidError, problem);
    return nullptr;
  }
  const std::string& text = writer.text();
  return kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(text.data()), static_cast<KRIndex>(text.size())));
}

void RZJSONSerialization::appendString(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  // The bytes are read as unsigned; as signed chars, UTF-8 bytes from 0x80 up could be negative
  // and fall under the control-character test below. They are copied through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      // JSON permits this escape without requiring it: a/b is written as a\/b and reads back as
      // a/b.
      case '/': out += "\\/"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}
