// Reading JSON text: the strict grammar in strict UTF-8, bounded nesting.
#include "Ostrabase/RZJSONSerialization.h"

#include "RZInternal.h"

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

using kr::Ref;
using Value = Ref<const kr::Object>;

// A recursive-descent parser that turns JSON bytes into Kelvane objects in one forward pass.
// document() calls value(), which chooses a method by the first byte, and array() and object()
// call value() again for what they hold. They share the read position p_ and problem_, which keeps
// the first failure; a null Value means failure and is handed straight up. JSONObjectWithData
// parses a whole text and turns the problem into an error, while readString takes just a leading
// string. A parser serves one text, since p_ is not set back to the start.
class Parser {
 public:
  // The bytes are borrowed and must outlive the parser. A null pointer is fine with size 0.
  Parser(const uint8_t* bytes, size_t size) : begin_(bytes), p_(bytes), end_(bytes + size) {}

  Value document(bool fragmentsAllowed);
  const std::string& problem() const { return problem_; }
  // A string value at the start (its opening quote first): its text, and
  // how many bytes it took; false when it is none.
  bool leadingString(std::string* out, size_t* consumed) {
    // No space is skipped here, so the quote has to be the very first byte.
    if (p_ >= end_ || *p_ != '"' || !stringText(out)) return false;
    *consumed = static_cast<size_t>(p_ - begin_);
    return true;
  }

 private:
  Value fail(const char* what) { return failAt(what, p_); }
  // Takes the position separately, so that a bad escape or number is reported where it starts even
  // though p_ has moved on. The null result lets a caller report and fail in one return.
  Value failAt(std::string what, const uint8_t* at) {
    if (problem_.empty()) problem_ = what + " at byte offset " + std::to_string(at - begin_) + ".";
    return nullptr;
  }
  // Printable ASCII is shown as itself and anything else in hex, so control bytes and parts of
  // UTF-8 sequences stay out of the message.
  Value unexpected() {
    if (p_ >= end_) return fail("Unexpected end of data");
    char what[64];
    unsigned char c = *p_;
    if (c >= 0x20 && c < 0x7f)
      std::snprintf(what, sizeof what, "Unexpected character '%c'", c);
    else
      std::snprintf(what, sizeof what, "Unexpected byte 0x%02x", c);
    return fail(what);
  }

  void skipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  // Steps over the opening bracket; true (and over the closing one too) when
  // the container is empty.
  bool opensEmpty(char close) {
    ++p_;
    skipSpace();
    if (p_ < end_ && *p_ == close) return ++p_, true;
    return false;
  }
  // After an element: a comma (*more) or the closing bracket; false for
  // anything else.
  bool separator(char close, bool* more) {
    // On false, p_ rests on the offending byte or at the end, which is where unexpected() then
    // looks.
    skipSpace();
    if (p_ < end_ && (*p_ == ',' || *p_ == close)) {
      *more = *p_++ == ',';
      return true;
    }
    return false;
  }
  // Moves p_ only on a full match. What follows the word is not checked here: in "truex" the x is
  // refused by separator() or document().
  bool consume(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(reinterpret_cast<const char*>(p_), word.size()) != word)
      return false;
    p_ += word.size();
    return true;
  }

  Value value(int depth);
  Value array(int depth);
  Value object(int depth);
  Value string();
  Value number();
  bool stringText(std::string* out);
  bool hex4(uint32_t* out);
  bool utf8Sequence(std::string* out);

  const uint8_t* begin_;
  const uint8_t* p_;
  const uint8_t* end_;
  std::string problem_;
};

Value Parser::document(bool fragmentsAllowed) {
  skipSpace();
  if (p_ >= end_) return fail("No JSON text");
  // Looks at the first byte only, so a forbidden fragment is refused before any of it is parsed.
  if (!fragmentsAllowed && *p_ != '[' && *p_ != '{')
    return fail("The top level is not an array or an object, and fragments are not allowed");
  Value v = value(0);
  if (!v) return nullptr;
  // Trailing white space is allowed; anything else after the value makes the whole text fail.
  skipSpace();
  if (p_ != end_) return fail("Garbage after the JSON text");
  return v;
}

// depth is the number of containers around this value. Only brackets and braces add to it, so a
// string or number at the deepest allowed level still passes.
Value Parser::value(int depth) {
  skipSpace();
  if (p_ >= end_) return unexpected();
  switch (*p_) {
    case '[': return array(depth + 1);
    case '{': return object(depth + 1);
    case '"': return string();
    case 't': return consume("true") ? Value(rz::object(kKRBooleanTrue)) : unexpected();
    case 'f': return consume("false") ? Value(rz::object(kKRBooleanFalse)) : unexpected();
    case 'n': return consume("null") ? Value(rz::object(kKRNull)) : unexpected();
    default:
      if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return number();
      return unexpected();
  }
}

Value Parser::array(int depth) {
  // Checked before the bracket is stepped over, so the offset names the container that is too
  // deep. The limit also bounds the recursion and so the use of the stack.
  if (depth > RZJSONSerialization::kMaxDepth) return fail("Nesting deeper than 512 levels");
  std::vector<Value> items;
  if (!opensEmpty(']')) {
    for (bool more = true; more;) {
      // After a comma a value is required, so "[1,]" fails here on the closing bracket.
      Value v = value(depth);
      if (!v) return nullptr;
      items.push_back(std::move(v));
      if (!separator(']', &more)) return unexpected();
    }
  }
  // These pointers are borrowed from items, which keeps the elements alive until the array has
  // been created.
  std::vector<const void*> raw;
  raw.reserve(items.size());
  for (const Value& v : items) raw.push_back(v.get());
  return Value::adopt(
      rz::object(KRArrayCreate(nullptr, raw.data(), static_cast<KRIndex>(raw.size()), &kKRTypeArrayCallBacks)));
}

Value Parser::object(int depth) {
  if (depth > RZJSONSerialization::kMaxDepth) return fail("Nesting deeper than 512 levels");
  std::vector<Value> keys, values;
  if (!opensEmpty('}')) {
    for (bool more = true; more;) {
      skipSpace();
      // This also refuses a trailing comma: in {"a":1,} the closing brace stands where a key is
      // due.
      if (p_ >= end_ || *p_ != '"') return p_ >= end_ ? unexpected() : fail("Expected a string key");
      Value key = string();
      if (!key) return nullptr;
      skipSpace();
      if (p_ >= end_ || *p_ != ':') return p_ >= end_ ? unexpected() : fail("Expected ':' after a key");
      ++p_;
      Value v = value(depth);
      if (!v) return nullptr;
      keys.push_back(std::move(key));
      values.push_back(std::move(v));
      if (!separator('}', &more)) return unexpected();
    }
  }
  // Parallel arrays: entry i of k belongs to entry i of v, in the order of the text.
  std::vector<const void*> k, v;
  for (size_t i = 0; i < keys.size(); ++i) k.push_back(keys[i].get()), v.push_back(values[i].get());
  // A later duplicate key replaces the value of an earlier one.
  return Value::adopt(rz::object(KRDictionaryCreate(nullptr, k.data(), v.data(), static_cast<KRIndex>(k.size()),
                                                    &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks)));
}

// Writes the result and moves p_ only when all four digits are good. Both cases of letter are
// accepted: "00e9" and "00E9" give 233.
bool Parser::hex4(uint32_t* out) {
  if (end_ - p_ < 4) return false;
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    uint8_t c = p_[i];
    v <<= 4;
    if (c >= '0' && c <= '9')
      v |= c - '0';
    else if (c >= 'a' && c <= 'f')
      v |= c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v |= c - 'A' + 10;
    else
      return false;
  }
  p_ += 4;
  *out = v;
  return true;
}

// The caller must have joined or refused surrogates already. For example, 0xE9 takes the two-byte
// branch and becomes C3 A9.
void appendUTF8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    *out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out += static_cast<char>(0xC0 | (cp >> 6));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out += static_cast<char>(0xE0 | (cp >> 12));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (cp >> 18));
    *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// One multi-byte UTF-8 sequence at p_, checked strictly: no overlong forms,
// no surrogates, nothing above U+10FFFF.
bool Parser::utf8Sequence(std::string* out) {
  const uint8_t c = *p_;
  int extra;
  uint32_t min, cp;
  // C0 and C1 are left out because they could only start overlong forms, and bytes above F4
  // because they would exceed U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) {
    extra = 1, min = 0x80, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    extra = 2, min = 0x800, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    extra = 3, min = 0x10000, cp = c & 0x07;
  } else {
    return false;
  }
  // The sequence needs extra + 1 bytes, so exactly extra bytes left is still too few.
  if (end_ - p_ <= extra) return false;
  for (int i = 1; i <= extra; ++i) {
    if ((p_[i] & 0xC0) != 0x80) return false;
    cp = cp << 6 | (p_[i] & 0x3F);
  }
  // min catches the longer overlong forms: E0 80 AF decodes to 0x2F, which is below 0x800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  out->append(reinterpret_cast<const char*>(p_), static_cast<size_t>(extra + 1));
  p_ += extra + 1;
  return true;
}

// Expects p_ on the opening quote and leaves it after the closing one. On failure the problem is
// recorded and out may already hold part of the text.
bool Parser::stringText(std::string* out) {
  ++p_;  // the opening quote
  for (;;) {
    if (p_ >= end_) return unexpected(), false;
    const uint8_t c = *p_;
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c < 0x20) return fail("Unescaped control character in a string"), false;
    if (c >= 0x80) {
      if (!utf8Sequence(out)) return fail("Invalid UTF-8 in a string"), false;
      continue;
    }
    if (c != '\\') {
      *out += static_cast<char>(c);
      ++p_;
      continue;
    }
    // Remembers the backslash, because p_ is past it by the time a bad escape is found.
    const uint8_t* escape = p_;
    if (++p_ >= end_) return unexpected(), false;
    switch (*p_++) {
      case '"': *out += '"'; break;
      case '\\': *out += '\\'; break;
      case '/': *out += '/'; break;
      case 'b': *out += '\b'; break;
      case 'f': *out += '\f'; break;
      case 'n': *out += '\n'; break;
      case 'r': *out += '\r'; break;
      case 't': *out += '\t'; break;
      case 'u': {
        uint32_t cp = 0;
        if (!hex4(&cp)) return failAt("Invalid \\u escape", escape), false;
        // A low half may only come second, so one met here has no partner.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return failAt("Unpaired surrogate in a \\u escape", escape), false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          uint32_t low = 0;
          if (!consume("\\u") || !hex4(&low) || low < 0xDC00 || low > 0xDFFF)
            return failAt("Unpaired surrogate in a \\u escape", escape), false;
          // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        appendUTF8(out, cp);
        break;
      }
      default:
        return failAt("Invalid escape sequence", escape), false;
    }
  }
}

Value Parser::string() {
  std::string text;
  if (!stringText(&text)) return nullptr;
  return Value::adopt(rz::object(KRStringCreateWithBytes(nullptr, reinterpret_cast<const uint8_t*>(text.data()),
                                                         static_cast<KRIndex>(text.size()), kKRStringEncodingUTF8,
                                                         false)));
}

// First walks the JSON grammar to find where the number ends, then converts exactly that range.
// Whole numbers that fit in 64 bits stay integers; the others become doubles. The caller has seen
// a minus sign or a digit at p_.
Value Parser::number() {
  const uint8_t* start = p_;
  auto digits = [&] {
    const uint8_t* from = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ - from;
  };
  if (*p_ == '-') ++p_;
  const uint8_t* intStart = p_;
  // A leading zero stands alone: in "01" only the 0 is taken, and the 1 is then refused as
  // following text.
  if (p_ < end_ && *p_ == '0') {
    ++p_;
  } else if (digits() == 0) {
    return unexpected();
  }
  const ptrdiff_t intDigits = p_ - intStart;
  bool integral = true;
  ptrdiff_t leadingFractionZeros = 0;
  if (p_ < end_ && *p_ == '.') {
    integral = false;
    ++p_;
    const uint8_t* f = p_;
    if (digits() == 0) return unexpected();
    while (f < p_ && *f == '0') ++f, ++leadingFractionZeros;
  }
  long exponent = 0;
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    integral = false;
    ++p_;
    bool negative = false;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) negative = *p_++ == '-';
    const uint8_t* e = p_;
    if (digits() == 0) return unexpected();
    // Stops adding digits once the value reaches 100000, so a huge exponent cannot overflow; it
    // ends at 999999 at most. p_ is already past all the digits.
    for (; e < p_ && exponent < 100000; ++e) exponent = exponent * 10 + (*e - '0');
    if (negative) exponent = -exponent;
  }
  const char* first = reinterpret_cast<const char*>(start);
  const char* last = reinterpret_cast<const char*>(p_);
  if (integral) {
    int64_t v = 0;
    // An integer beyond the 64-bit range, such as 9223372036854775808, falls through and is read
    // as a double.
    if (std::from_chars(first, last, v).ec == std::errc()) return Value::adopt(rz::object(KRNumberCreate(nullptr, kKRNumberSInt64Type, &v)));
  }
  double d = 0;
  auto r = std::from_chars(first, last, d);
  if (r.ec == std::errc::result_out_of_range) {
    // The magnitude's decimal exponent tells overflow (an error) from
    // underflow (zero).
    bool zeroIntegerPart = intDigits == 1 && *intStart == '0';
    // 1e400 gives 1 + 400 = 401, an overflow; 0.001e-400 gives -2 - 400 = -402, an underflow.
    long magnitude = (zeroIntegerPart ? -static_cast<long>(leadingFractionZeros) : static_cast<long>(intDigits)) + exponent;
    if (magnitude > 0) return failAt("Number too large for a double", start);
    // from_chars leaves d alone when out of range, so the zero is set here, keeping the sign.
    d = *start == '-' ? -0.0 : 0.0;
  } else if (r.ec != std::errc() || r.ptr != last) {
    return failAt("Invalid number", start);
  }
  return Value::adopt(rz::object(KRNumberCreate(nullptr, kKRNumberFloat64Type, &d)));
}

}  // namespace

kr::Ref<const kr::Object> RZJSONSerialization::JSONObjectWithData(KRDataRef data, RZJSONReadingOptions options,
                                                                  kr::Ref<const RZError>* error) {
  // Null data is read as empty and fails with "No JSON text".
  const uint8_t* bytes = data ? KRDataGetBytePtr(data) : nullptr;
  Parser parser(bytes, data ? static_cast<size_t>(KRDataGetLength(data)) : 0);
  Value v = parser.document((options & RZJSONReadingFragmentsAllowed) != 0);
  // *error is written only on failure; after a success it keeps what it held before.
  if (!v && error)
    *error = RZError::errorWithDomain(RZMochrelErrorDomain, RZPropertyListReadCorruptError,
                                      "The data is not valid JSON: " + parser.problem());
  return v;
}

// Returns the bytes taken, quotes included: "ab" in quotes gives 4 whatever follows it. 0 can only
// mean failure, since even an empty string takes 2, and *text is then left untouched.
size_t RZJSONSerialization::readString(const uint8_t* bytes, size_t size, std::string* text) {
  Parser parser(bytes, size);
  std::string read;
  size_t consumed = 0;
  if (!parser.leadingString(&read, &consumed)) return 0;
  if (text) *text = std::move(read);
  return consumed;
}
