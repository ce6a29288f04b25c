// Formatted strings: the printf grammar (flags, width, precision, length
// modifiers and conversions, without positional arguments) plus %@ for an
// object's description and %C / %S for UTF-16 text. Numbers are formatted by
// the C library; text conversions pad by UTF-16 units.
#include "KRStringPrivate.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cwchar>

namespace kr {
namespace {

// Turns a format string and a va_list into UTF-8 text. appendFormat scans for '%', parses each
// conversion into a Spec (-1 marks an absent width or precision) and takes the matching argument;
// numbers go to snprintf through printfSpec and appendPrintf, text goes through appendText. The
// output gathers in one std::string, which the public functions at the end turn into a new string
// object or add to a mutable one. Arguments are consumed in format order, so one read with the
// wrong type would upset those after it.
struct Spec {
  std::string flags;
  int width = -1;
  int precision = -1;
  bool leftAlign = false;
  std::string length;  // "", "hh", "h", "l", "ll", "L", "j", "z", "t"
};

template <class T>
void appendPrintf(std::string& out, const std::string& spec, T value) {
  // Short results need one call into this buffer. A result of 128 bytes or more, such as %200d, is
  // formatted again straight into out, with one extra byte for the NUL that the last resize drops.
  char buf[128];
  int n = std::snprintf(buf, sizeof buf, spec.c_str(), value);
  if (n < 0) return;
  if (size_t(n) < sizeof buf) {
    out.append(buf, size_t(n));
    return;
  }
  size_t at = out.size();
  out.resize(at + size_t(n) + 1);
  std::snprintf(&out[at], size_t(n) + 1, spec.c_str(), value);
  out.resize(at + size_t(n));
}

// Appends UTF-8 text cut to `precision` UTF-16 units (when given) and padded
// with spaces to `width` units.
void appendText(std::string& out, std::string_view text, const Spec& spec) {
  size_t cut = text.size();
  KRIndex units = u8::utf16Length(text.data(), text.size());
  // Cuts at whole characters, so a surrogate pair that would pass the limit is left out entirely.
  // With precision 2 and width 5, U+0061 U+1F600 U+0062 has 4 units: the first fits, the pair
  // would make 3, so units ends at 1 and pad is 4.
  if (spec.precision >= 0 && units > spec.precision) {
    units = 0;
    cut = 0;
    while (cut < text.size()) {
      size_t len = u8::sequenceLength(static_cast<unsigned char>(text[cut]));
      KRIndex w = len == 4 ? 2 : 1;
      if (units + w > spec.precision) break;
      units += w;
      cut += len;
    }
  }
  size_t pad = spec.width > units ? size_t(spec.width - units) : 0;
  if (!spec.leftAlign) out.append(pad, ' ');
  out.append(text.substr(0, cut));
  if (spec.leftAlign) out.append(pad, ' ');
}

// UTF-16 (or, with wide, UTF-32) text of at most `limit` units up to a NUL,
// as UTF-8; unpaired surrogates become U+FFFD.
template <class Unit>
std::string fromWide(const Unit* p, int limit) {
  std::string s;
  // A negative limit means none. Looking ahead to p[i + 1] is then still in bounds, because p[i]
  // is not NUL and at least the terminator follows.
  for (size_t i = 0; limit < 0 || i < size_t(limit); ++i) {
    uint32_t c = uint32_t(p[i]);
    if (c == 0) break;
    if (sizeof(Unit) == 2 && c >= 0xD800 && c <= 0xDBFF && (limit < 0 || i + 1 < size_t(limit)) &&
        uint32_t(p[i + 1]) >= 0xDC00 && uint32_t(p[i + 1]) <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; the ++i steps over the low half.
      c = 0x10000 + ((c - 0xD800) << 10) + (uint32_t(p[++i]) - 0xDC00);
    }
    u8::append(s, u8::isScalar(c) ? c : 0xFFFD);
  }
  return s;
}

int parseNumber(std::string_view f, size_t& j) {
  int v = 0;
  while (j < f.size() && f[j] >= '0' && f[j] <= '9') {
    // From INT_MAX / 10 = 214748364 on, further digits are consumed but ignored, so v cannot
    // overflow: 99999999999 gives 999999999. Without digits the result is 0, which makes "%.f"
    // mean precision 0.
    if (v < INT_MAX / 10) v = v * 10 + (f[j] - '0');
    ++j;
  }
  return v;
}

std::string printfSpec(const Spec& s, char conversion) {
  // Stars are already resolved here: "%-0*.3f" with 8 for the star becomes "%0-8.3f".
  std::string r = "%" + s.flags;
  if (s.leftAlign) r += '-';
  if (s.width >= 0) r += std::to_string(s.width);
  if (s.precision >= 0) r += "." + std::to_string(s.precision);
  return r + s.length + conversion;
}

// Consumes the argument of an integer conversion and formats it.
void appendInteger(std::string& out, const Spec& s, char conversion, bool isSigned, va_list& ap) {
  const std::string spec = printfSpec(s, conversion);
  const std::string& l = s.length;
  if (l == "l") {
    isSigned ? appendPrintf(out, spec, va_arg(ap, long)) : appendPrintf(out, spec, va_arg(ap, unsigned long));
  } else if (l == "ll") {
    isSigned ? appendPrintf(out, spec, va_arg(ap, long long)) : appendPrintf(out, spec, va_arg(ap, unsigned long long));
  } else if (l == "j") {
    isSigned ? appendPrintf(out, spec, va_arg(ap, intmax_t)) : appendPrintf(out, spec, va_arg(ap, uintmax_t));
  } else if (l == "z") {
    isSigned ? appendPrintf(out, spec, va_arg(ap, ptrdiff_t)) : appendPrintf(out, spec, va_arg(ap, size_t));
  } else if (l == "t") {
    appendPrintf(out, spec, va_arg(ap, ptrdiff_t));
  } else {  // "", "h", "hh": promoted to int
    // The h or hh stays in spec, so the C library does the narrowing: %hhd with 300 prints 44.
    isSigned ? appendPrintf(out, spec, va_arg(ap, int)) : appendPrintf(out, spec, va_arg(ap, unsigned int));
  }
}

// Reads the flags, width, precision and length of the conversion whose
// text starts at `at` (after the '%'), taking a '*' width or precision from
// the arguments; `at` ends on the conversion character (or the end).
Spec readSpec(std::string_view format, size_t& at, va_list& ap) {
  Spec spec;
  for (; at < format.size(); ++at) {
    char c = format[at];
    if (c == '-') {
      spec.leftAlign = true;
    } else if (c == '+' || c == ' ' || c == '#' || c == '0' || c == '\'') {
      spec.flags += c;
    } else {
      break;
    }
  }
  if (at < format.size() && format[at] == '*') {
    ++at;
    int width = va_arg(ap, int);
    if (width < 0) {
      spec.leftAlign = true;
      width = width == INT_MIN ? INT_MAX : -width;
    }
    spec.width = width;
  } else if (at < format.size() && format[at] >= '1' && format[at] <= '9') {
    spec.width = parseNumber(format, at);
  }
  if (at < format.size() && format[at] == '.') {
    ++at;
    if (at < format.size() && format[at] == '*') {
      ++at;
      int precision = va_arg(ap, int);
      spec.precision = precision < 0 ? -1 : precision;
    } else {
      spec.precision = parseNumber(format, at);
    }
  }
  auto lengthIs = [&](std::string_view m) { return format.substr(at, m.size()) == m; };
  if (lengthIs("hh") || lengthIs("ll")) {
    spec.length = std::string(format.substr(at, 2));
    at += 2;
  } else if (lengthIs("q")) {
    spec.length = "ll";
    ++at;
  } else if (at < format.size() && std::string_view("hlLjzt").find(format[at]) != std::string_view::npos) {
    spec.length = std::string(1, format[at]);
    ++at;
  }
  return spec;
}

// %e %f %g %a and their capitals: a long double with "L", a double otherwise.
void appendFloating(std::string& out, Spec& spec, char conversion, va_list& ap) {
  if (spec.length == "L") {
    appendPrintf(out, printfSpec(spec, conversion), va_arg(ap, long double));
  } else {
    spec.length.clear();
    appendPrintf(out, printfSpec(spec, conversion), va_arg(ap, double));
  }
}

// %c is a byte read as ISO Latin-1; %lc a wide character; %C a UTF-16 unit.
void appendCharacter(std::string& out, Spec& spec, char conversion, va_list& ap) {
  uint32_t c = spec.length == "l" ? uint32_t(va_arg(ap, wint_t)) : uint32_t(va_arg(ap, int));
  if (conversion == 'c' && spec.length != "l") c &= 0xFF;
  if (conversion == 'C') c &= 0xFFFF;
  std::string text;
  u8::append(text, u8::isScalar(c) ? c : 0xFFFD);
  spec.precision = -1;
  appendText(out, text, spec);
}

// %s is UTF-8 (its precision counts bytes), %ls a wide string, %S UTF-16;
// a null string is "(null)".
void appendString(std::string& out, Spec& spec, char conversion, va_list& ap) {
  std::string text;
  if (conversion == 's' && spec.length != "l") {
    const char* p = va_arg(ap, const char*);
    if (!p) p = "(null)";
    size_t n = spec.precision >= 0 ? strnlen(p, size_t(spec.precision)) : std::strlen(p);
    u8::appendLossy(text, p, n);
    spec.precision = -1;  // already applied, in bytes
  } else if (conversion == 'S') {
    const UniChar* p = va_arg(ap, const UniChar*);
    text = p ? fromWide(p, spec.precision) : "(null)";
  } else {
    const wchar_t* p = va_arg(ap, const wchar_t*);
    text = p ? fromWide(p, spec.precision) : "(null)";
  }
  appendText(out, text, spec);
}

// %@: the object's description, its place in the output recorded when asked.
void appendObject(std::string& out, const Spec& spec, va_list& ap, std::vector<FormattedObject>* objects) {
  KRTypeRef obj = va_arg(ap, KRTypeRef);
  Ref<KRStringRef> description = adopt(KRCopyDescription(obj));
  const size_t begin = out.size();
  appendText(out, description ? description->utf8() : std::string_view("(null)"), spec);
  if (objects) objects->push_back({obj, begin, out.size()});
}

}  // namespace

void appendFormat(std::string& out, std::string_view format, va_list args,
                  std::vector<FormattedObject>* objects) {
  va_list ap;
  va_copy(ap, args);
  size_t i = 0;
  while (i < format.size()) {
    size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    size_t j = pct + 1;
    Spec spec = readSpec(format, j, ap);
    if (j >= format.size()) {  // a trailing incomplete conversion stays as text
      out.append(format.substr(pct));
      break;
    }
    const char conv = format[j];
    i = j + 1;
    switch (conv) {
      case '%':
        out += '%';
        break;
      case 'd':
      case 'i':
        appendInteger(out, spec, conv, true, ap);
        break;
      case 'u':
      case 'o':
      case 'x':
      case 'X':
        appendInteger(out, spec, conv, false, ap);
        break;
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        appendFloating(out, spec, conv, ap);
        break;
      case 'p':
        spec.length.clear();
        appendPrintf(out, printfSpec(spec, 'p'), va_arg(ap, void*));
        break;
      case 'c':
      case 'C':
        appendCharacter(out, spec, conv, ap);
        break;
      case 's':
      case 'S':
        appendString(out, spec, conv, ap);
        break;
      case '@':
        appendObject(out, spec, ap, objects);
        break;
      case 'n':
        (void)va_arg(ap, void*);  // never written through
        break;
      default:
        out.append(format.substr(pct, i - pct));
        break;
    }
  }
  va_end(ap);
}

}  // namespace kr

kr::Ref<KRStringRef> kr::createStringWithFormat(KRStringRef format, va_list arguments,
                                               std::vector<FormattedObject>* objects) {
  if (!format) return nullptr;
  std::string out;
  kr::appendFormat(out, format->utf8(), arguments, objects);
  // Output of the C library can depend on the locale, so the bytes are checked here; the result is
  // null when they are not UTF-8.
  return kr::Ref<KRStringRef>::adopt(kr::StringImpl::createChecked(out.data(), out.size()));
}

KRStringRef KRStringCreateWithFormatAndArguments(KRAllocatorRef, KRDictionaryRef, KRStringRef format,
                                                 va_list arguments) {
  return kr::createStringWithFormat(format, arguments, nullptr).leak();
}

KRStringRef KRStringCreateWithFormat(KRAllocatorRef alloc, KRDictionaryRef formatOptions, KRStringRef format, ...) {
  va_list ap;
  va_start(ap, format);
  KRStringRef s = KRStringCreateWithFormatAndArguments(alloc, formatOptions, format, ap);
  va_end(ap);
  return s;
}

void KRStringAppendFormatAndArguments(KRMutableStringRef str, KRDictionaryRef, KRStringRef format,
                                      va_list arguments) {
  if (!format || !kr::StringImpl::mutableTarget(str)) return;
  // Formatting goes to a separate buffer because str may itself be the format or an argument, and
  // must not change while it is read.
  std::string out;
  kr::appendFormat(out, format->utf8(), arguments);
  kr::StringImpl::replaceBytes(str, str->size(), str->size(), out);
}

void KRStringAppendFormat(KRMutableStringRef str, KRDictionaryRef formatOptions, KRStringRef format, ...) {
  va_list ap;
  va_start(ap, format);
  KRStringAppendFormatAndArguments(str, formatOptions, format, ap);
  va_end(ap);
}
