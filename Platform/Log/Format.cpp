// The log's format grammar: printf conversions with privacy and type
// annotations, formatted from captured arguments (see Log/Format.h).
#include "Log/Format.h"

#include "Kelvane/KRString.h"
#include "TextBuffer.h"

#include <cstdio>
#include <cstring>
#include <string_view>

namespace Log {
namespace {

// Turns a printf-like format and an array of captured arguments into text. formatInto copies the
// literal parts, has parseSpec split each conversion into a Spec, fills in '*' values from the
// arguments, then asks accepts whether the argument suits the conversion and redacts whether it
// may be shown, before appendValue prints it. A conversion that fails a check is printed as
// written and never reaches snprintf. Those that do reach it are rebuilt by printfSpec from the
// parsed fields, so the specification agrees with the C type passed beside it.
constexpr int kMaxWidth = 4096;

enum class Privacy : uint8_t { Default, Public, Private, Sensitive };
enum class Annotated : uint8_t { None, BOOL, Bool, Errno, UUID };
enum class Length : uint8_t { None, Char, Short, Long64, LongDouble };

// One parsed conversion specification, from '%' to its conversion character.
struct Spec {
  // Points into the format string, so a Spec must not outlive it; formatInto also uses its size to
  // step past the conversion.
  std::string_view text;  // as written, for printing verbatim
  Privacy privacy = Privacy::Default;
  Annotated annotated = Annotated::None;
  bool unknownAnnotation = false;
  bool left = false, plus = false, space = false, alternate = false, zero = false;
  // -1 means not given. Width and precision stay at or below kMaxWidth, whether parsed or taken
  // from an argument.
  int width = -1;
  bool widthStar = false;
  int precision = -1;
  bool precisionStar = false;
  Length length = Length::None;
  bool lengthGiven = false;
  char conversion = 0;
};

// The 64 bits of an integer argument, whichever its signedness.
uint64_t rawInteger(const Arg& a) {
  // The bits are kept as they are: -1 becomes 64 one bits, which signedValue or unsignedValue
  // later cuts to the width asked for.
  return a.kind() == Arg::Kind::Signed ? static_cast<uint64_t>(a.asSigned()) : a.asUnsigned();
}

bool isIntegerConversion(char c) { return std::strchr("diouxX", c) != nullptr; }
bool isFloatConversion(char c) { return std::strchr("fFeEgGaA", c) != nullptr; }
// strchr also finds the terminating NUL, so without the test for 0 an unset conversion would count
// as known.
bool isKnownConversion(char c) { return c && std::strchr("diouxXcspP@fFeEgGaA", c) != nullptr; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Reads the comma-separated words between the braces. The last privacy word wins, and so does the
// last type word: "public, private" gives Private. Empty words are ignored, while one unknown word
// makes accepts refuse the whole conversion.
void parseAnnotation(std::string_view text, Spec& spec) {
  while (true) {
    size_t comma = text.find(',');
    std::string_view word = trim(text.substr(0, comma));
    if (word == "public") spec.privacy = Privacy::Public;
    else if (word == "private") spec.privacy = Privacy::Private;
    else if (word == "sensitive") spec.privacy = Privacy::Sensitive;
    else if (word == "BOOL") spec.annotated = Annotated::BOOL;
    else if (word == "bool") spec.annotated = Annotated::Bool;
    else if (word == "kestovar.errno" || word == "errno") spec.annotated = Annotated::Errno;
    else if (word == "uuid_t") spec.annotated = Annotated::UUID;
    else if (!word.empty()) spec.unknownAnnotation = true;
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
}

int parseNumber(const char*& p) {
  int n = 0;
  while (*p >= '0' && *p <= '9') {
    // Stops adding once n passes kMaxWidth but goes on consuming digits: "99999" stops at 9999 and
    // yields 4096. So n cannot overflow, and no digit is left over to be taken for the conversion
    // character.
    if (n <= kMaxWidth) n = n * 10 + (*p - '0');
    ++p;
  }
  return n > kMaxWidth ? kMaxWidth : n;
}

// Parses the conversion that starts at `start` (a '%'). Returns false when
// the format ends before a conversion character; `spec.text` then runs to the
// end of the format.
bool parseSpec(const char* start, Spec& spec) {
  const char* p = start + 1;
  auto finish = [&](bool complete) {
    spec.text = std::string_view(start, static_cast<size_t>(p - start));
    return complete;
  };
  if (*p == '{') {
    const char* close = std::strchr(p, '}');
    if (!close) {
      // An unclosed brace takes the rest of the format with it, so formatInto prints that rest as
      // written and ends.
      p += std::strlen(p);
      return finish(false);
    }
    parseAnnotation(std::string_view(p + 1, static_cast<size_t>(close - p - 1)), spec);
    p = close + 1;
  }
  // Flags may repeat and come in any order. A leading 0 is taken here, so "%08d" gives zero fill
  // and width 8.
  for (;; ++p) {
    if (*p == '-') spec.left = true;
    else if (*p == '+') spec.plus = true;
    else if (*p == ' ') spec.space = true;
    else if (*p == '#') spec.alternate = true;
    else if (*p == '0') spec.zero = true;
    else break;
  }
  if (*p == '*') {
    spec.widthStar = true;
    ++p;
  } else if (*p >= '0' && *p <= '9') {
    spec.width = parseNumber(p);
  }
  if (*p == '.') {
    ++p;
    if (*p == '*') {
      spec.precisionStar = true;
      ++p;
    } else {
      // A dot without digits gives precision 0, as in C.
      spec.precision = parseNumber(p);
    }
  }
  spec.lengthGiven = true;
  // The doubled letters are tested first; otherwise "%hhd" would be read as the modifier h and the
  // conversion 'h'.
  if (p[0] == 'h' && p[1] == 'h') spec.length = Length::Char, p += 2;
  else if (*p == 'h') spec.length = Length::Short, ++p;
  else if (p[0] == 'l' && p[1] == 'l') spec.length = Length::Long64, p += 2;
  else if (*p == 'l' || *p == 'j' || *p == 'z' || *p == 't' || *p == 'q') spec.length = Length::Long64, ++p;
  else if (*p == 'L') spec.length = Length::LongDouble, ++p;
  else spec.lengthGiven = false;
  if (!*p) return finish(false);
  spec.conversion = *p++;
  return finish(true);
}

// Whether the conversion, its length modifier, its annotation and its
// argument fit together.
bool accepts(const Spec& s, const Arg& a) {
  const char c = s.conversion;
  if (s.unknownAnnotation) return false;
  if (s.annotated == Annotated::UUID) {
    // The precision must be 16, written out or taken from an argument, because appendValue reads
    // exactly 16 bytes through the pointer.
    return c == 'P' && s.precision == 16 && !s.lengthGiven && (a.kind() == Arg::Kind::Pointer || a.kind() == Arg::Kind::Object);
  }
  if (s.annotated != Annotated::None && !isIntegerConversion(c)) return false;
  if (isIntegerConversion(c)) return a.isInteger();
  // The accepted modifiers change nothing: printfSpec leaves them out and the value is passed as a
  // double.
  if (isFloatConversion(c)) return a.kind() == Arg::Kind::Double && (s.length == Length::None || s.length == Length::Long64 || s.length == Length::LongDouble);
  if (s.lengthGiven) return false;
  switch (c) {
    case 'c': return a.isInteger();
    // A null pointer passes even if it was not captured as a string, so that formatInto can print
    // (null).
    case 's': return a.kind() == Arg::Kind::CString || (a.isPointer() && !a.asPointer());
    case '@': return a.kind() == Arg::Kind::Object || (a.isPointer() && !a.asPointer());
    case 'p': return a.isPointer();
    default: return false;  // 'P' only with uuid_t
  }
}

// Without a privacy word only strings and objects are hidden; numbers, characters, pointers and
// UUIDs are shown.
bool redacts(const Spec& s, bool showPrivate) {
  if (showPrivate) return false;
  switch (s.privacy) {
    case Privacy::Public: return false;
    case Privacy::Private:
    case Privacy::Sensitive: return true;
    case Privacy::Default: return s.conversion == 's' || s.conversion == '@';
  }
  // Reached only by a value outside the enumeration, which is then hidden rather than shown.
  return true;
}

// Appends text with the width's padding (spaces; on the right with '-').
void appendPadded(TextBuffer& out, const Spec& s, const char* text, size_t n) {
  // The comparison must come before the subtraction, which would wrap around when the text is
  // longer than the width.
  size_t pad = s.width > 0 && static_cast<size_t>(s.width) > n ? static_cast<size_t>(s.width) - n : 0;
  if (!s.left) out.fill(' ', pad);
  out.append(text, n);
  if (s.left) out.fill(' ', pad);
}

// Rebuilds the conversion for snprintf, with `length` ("ll" or "") in place
// of the original modifier.
void printfSpec(const Spec& s, const char* length, char* spec) {
  // Callers give 40 bytes. The longest result is '%', five flags, four width digits, a dot, four
  // precision digits, "ll", the conversion and a NUL, 19 in all; this relies on the kMaxWidth
  // bound.
  char* q = spec;
  *q++ = '%';
  if (s.left) *q++ = '-';
  if (s.plus) *q++ = '+';
  if (s.space) *q++ = ' ';
  if (s.alternate) *q++ = '#';
  if (s.zero) *q++ = '0';
  if (s.width >= 0) q += std::snprintf(q, 8, "%d", s.width);
  if (s.precision >= 0) q += std::snprintf(q, 9, ".%d", s.precision);
  while (*length) *q++ = *length++;
  *q++ = s.conversion;
  *q = 0;
}

// The conversion in `spec` must match T, as the compiler cannot check it here: integers come as
// long long types with "ll", the others as double or int without a modifier.
template <class T>
void appendPrintf(TextBuffer& out, const char* spec, T value) {
  char small[128];
  int n = std::snprintf(small, sizeof small, spec, value);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof small) {
    out.append(small, static_cast<size_t>(n));
    return;
  }
  // n is the full length even when `small` was too short: "%f" of 1e300 needs 308 characters. The
  // second pass writes straight into the buffer, where reserve leaves room for the NUL that commit
  // does not count.
  std::snprintf(out.reserve(static_cast<size_t>(n)), static_cast<size_t>(n) + 1, spec, value);
  out.commit(static_cast<size_t>(n));
}

// The integer as C would see it after the length modifier: truncated to the
// width, then signed for %d and %i, unsigned for the others.
int64_t signedValue(const Spec& s, uint64_t raw) {
  // 200 with hh becomes -56, and 4294967301 without a modifier becomes 5.
  switch (s.length) {
    case Length::Char: return static_cast<signed char>(raw);
    case Length::Short: return static_cast<int16_t>(raw);
    case Length::None: return static_cast<int32_t>(raw);
    default: return static_cast<int64_t>(raw);
  }
}
// -1 becomes 255 with hh and 4294967295 without a modifier.
uint64_t unsignedValue(const Spec& s, uint64_t raw) {
  switch (s.length) {
    case Length::Char: return static_cast<uint8_t>(raw);
    case Length::Short: return static_cast<uint16_t>(raw);
    case Length::None: return static_cast<uint32_t>(raw);
    default: return raw;
  }
}

void appendInteger(TextBuffer& out, const Spec& s, const Arg& a) {
  const uint64_t raw = rawInteger(a);
  const bool isSigned = s.conversion == 'd' || s.conversion == 'i';
  // The value is narrowed before it is judged: 256 with "%{BOOL}hhd" becomes 0 and prints NO.
  const uint64_t truth = isSigned ? static_cast<uint64_t>(signedValue(s, raw)) : unsignedValue(s, raw);
  switch (s.annotated) {
    case Annotated::BOOL: {
      const char* t = truth ? "YES" : "NO";
      return appendPadded(out, s, t, std::strlen(t));
    }
    case Annotated::Bool: {
      const char* t = truth ? "true" : "false";
      return appendPadded(out, s, t, std::strlen(t));
    }
    case Annotated::Errno: {
      char description[256];
      const int number = static_cast<int>(signedValue(s, raw));
      // This form of strerror_r may return a constant text of its own and leave `description`
      // untouched, so only the returned pointer is used.
      const char* d = strerror_r(number, description, sizeof description);
      char text[300];
      int n = std::snprintf(text, sizeof text, "[%d: %s]", number, d);
      // snprintf returns the length it wanted, so a text that was cut counts as 299 bytes.
      return appendPadded(out, s, text, static_cast<size_t>(n < 0 ? 0 : n >= static_cast<int>(sizeof text) ? sizeof text - 1 : n));
    }
    default: break;
  }
  char spec[40];
  // "ll" is right for every modifier because the value is already narrowed: -1 with "%hhx" is 255
  // here and prints ff.
  printfSpec(s, "ll", spec);
  if (isSigned) appendPrintf(out, spec, static_cast<long long>(signedValue(s, raw)));
  else appendPrintf(out, spec, static_cast<unsigned long long>(unsignedValue(s, raw)));
}

void appendString(TextBuffer& out, const Spec& s, const char* text) {
  // With a precision, strnlen reads no further than that many bytes, so the text need not end in a
  // NUL within them.
  size_t n = s.precision >= 0 ? strnlen(text, static_cast<size_t>(s.precision)) : std::strlen(text);
  appendPadded(out, s, text, n);
}

void appendValue(TextBuffer& out, const Spec& s, const Arg& a) {
  const char c = s.conversion;
  if (isIntegerConversion(c)) return appendInteger(out, s, a);
  if (isFloatConversion(c)) {
    char spec[40];
    printfSpec(s, "", spec);
    return appendPrintf(out, spec, a.asDouble());
  }
  switch (c) {
    case 'c': {
      char spec[40];
      printfSpec(s, "", spec);
      return appendPrintf(out, spec, static_cast<int>(static_cast<unsigned char>(rawInteger(a))));
    }
    case 's': return appendString(out, s, a.asCString());
    case '@': {
      KRStringRef d = KRCopyDescription(a.asPointer());
      const char* text = d ? KRStringGetCStringPtr(d, kKRStringEncodingUTF8) : nullptr;
      appendString(out, s, text ? text : "");
      // `text` may point into the description, so the release has to follow the copy.
      if (d) KRRelease(d);
      return;
    }
    case 'p': {
      char text[24];
      int n = std::snprintf(text, sizeof text, "0x%llx",
                            static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(a.asPointer())));
      return appendPadded(out, s, text, static_cast<size_t>(n));
    }
    case 'P': {  // uuid_t
      const auto* b = static_cast<const unsigned char*>(a.asPointer());
      char text[37];
      std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0],
                    b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
      return appendPadded(out, s, text, 36);
    }
    default: return;
  }
}

constexpr std::string_view kPrivate = "<private>";
constexpr std::string_view kNull = "(null)";

}  // namespace

void formatInto(TextBuffer& out, const char* format, const Arg* args, size_t count, bool showPrivate) {
  if (!format) return;
  size_t next = 0;
  bool exhausted = false;
  const char* p = format;
  while (*p) {
    const char* percent = std::strchr(p, '%');
    if (!percent) {
      out.append(p, std::strlen(p));
      break;
    }
    out.append(p, static_cast<size_t>(percent - p));
    if (percent[1] == '%') {
      out.push('%');
      p = percent + 2;
      continue;
    }
    Spec spec;
    const bool complete = parseSpec(percent, spec);
    p = percent + spec.text.size();
    // Neither case consumes an argument, so the conversions after it keep theirs.
    if (!complete || !isKnownConversion(spec.conversion)) {
      out.append(spec.text);
      continue;
    }
    const size_t needed = 1 + spec.widthStar + spec.precisionStar;
    // Once the arguments run short, every later conversion is printed as written, even one that
    // needs fewer: with a single argument "%*d %d" comes out unchanged, and the second conversion
    // does not print what was meant as a width.
    if (exhausted || next + needed > count) {
      exhausted = true;
      out.append(spec.text);
      continue;
    }
    // '*' takes an int; a value that is not an integer spoils the conversion.
    bool fits = true;
    // Consumes its argument even when it is not an integer, which keeps the later ones in step.
    // Clamping on both sides keeps the negation of a width within int.
    auto star = [&]() -> int64_t {
      const Arg& w = args[next++];
      fits = fits && w.isInteger();
      const int64_t v = w.isInteger() ? signedValue(Spec{}, rawInteger(w)) : 0;
      return v < -kMaxWidth ? -kMaxWidth : v > kMaxWidth ? kMaxWidth : v;
    };
    if (spec.widthStar) {
      const int64_t v = star();
      // As in C, -8 means width 8, aligned to the left.
      spec.left = spec.left || v < 0;
      spec.width = static_cast<int>(v < 0 ? -v : v);
    }
    if (spec.precisionStar) {
      const int64_t v = star();
      // As in C, a negative precision counts as not given.
      spec.precision = v < 0 ? -1 : static_cast<int>(v);
    }
    const Arg& a = args[next++];
    // The value is already consumed, so a mismatch spoils this conversion alone: "%d %d" with a
    // string and 7 prints "%d 7".
    if (!fits || !accepts(spec, a)) {
      out.append(spec.text);
      continue;
    }
    // Tested before redaction, so a private null still prints (null), and appendValue gets no null
    // for these three. 'p' is left out and prints 0x0.
    const bool nullText = (spec.conversion == 's' || spec.conversion == '@' || spec.conversion == 'P') && !a.asPointer();
    if (nullText) appendPadded(out, spec, kNull.data(), kNull.size());
    else if (redacts(spec, showPrivate)) out.append(kPrivate);
    else appendValue(out, spec, a);
  }
}

std::string formatArgs(const char* format, const Arg* args, size_t count, bool showPrivate) {
  TextBuffer out;
  formatInto(out, format, args, count, showPrivate);
  // The view points into `out`, which ends with this call, so the text is copied.
  return std::string(out.view());
}

}  // namespace Log
