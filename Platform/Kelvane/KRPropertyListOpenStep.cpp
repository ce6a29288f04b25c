// The OpenStep text form, as strings files use it: quoted and unquoted
// strings, { key = value; } dictionaries, ( a, b ) arrays, <0fbd77> data and
// /* */ and // comments. A file whose top level is a sequence of
// "key" = "value"; pairs (the usual strings file) reads as a dictionary, and a
// pair written as "key"; maps the key to itself. Text is UTF-8, optionally
// behind a UTF-8 byte-order mark, or UTF-16 behind its byte-order mark.
#include "KRPropertyListInternal.h"
#include "Kelvane/KRHex.h"
#include "KRStringPrivate.h"

#include <cstring>

namespace kr::plist {
namespace {

bool isWordChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         c == '+' || c == '/' || c == ':' || c == '.' || c == '-';
}

// Names a byte for an error text: a visible ASCII character in quotes, as ';', and everything else
// in hex. A space gives 0x20, and a byte of a multi-byte character is shown alone, which keeps the
// message itself ASCII.
std::string describeChar(unsigned char c) {
  if (c >= 0x21 && c < 0x7f) return format("'%c'", c);
  return format("0x%02x", c);
}

// Recursive descent over one text. parseValue picks a rule by the first character and calls itself
// through parsePairs and parseElements, which leave their children on stack_; parseValue then
// builds the container from the children above its mark. The methods share next_, line_ and
// stack_, and a parser serves one parseTop call. A failure is a NULL or false passed straight up,
// with no attempt to resume.
class Parser {
 public:
  // The text, builder and error string are borrowed and have to outlive the parser.
  Parser(const char* text, size_t n, const Builder& builder, std::string& error)
      : next_(text), end_(text + n), builder_(builder), error_(error) {}

  // Reads one value, then decides by what follows it. Nothing left means the value is the result.
  // For "a" = "b"; the first parse yields the string "a", the '=' shows that it was a key, and the
  // text is read again from the start as pairs.
  KRTypeRef parseTop() {
    if (!skipSpace()) return nullptr;
    if (next_ == end_) return builder_.dictionary(nullptr, 0);  // a strings file with no entries
    const char* start = next_;
    int startLine = line_;
    KRTypeRef value = parseValue(0);
    if (!value) return nullptr;
    if (!skipSpace()) return release(value);
    if (next_ == end_) return value;
    // A string followed by '=' or ';' starts the pairs of a strings file.
    if (isString(value) && (*next_ == '=' || *next_ == ';')) {
      // The rewind parses this key afresh, so the first copy goes. line_ must be put back together
      // with next_, or line breaks inside a quoted first key would be counted twice.
      KRRelease(value);
      next_ = start;
      line_ = startLine;
      size_t mark = stack_.size();
      // On failure the pairs read so far stay on stack_, and its destructor releases them.
      if (!parsePairs(0, false)) return nullptr;
      KRTypeRef dict = builder_.dictionary(stack_.from(mark), (stack_.size() - mark) / 2);
      stack_.popTo(mark);
      return dict;
    }
    fail(format("Unexpected %s after the top-level value at line %d", describeChar(*next_).c_str(), line_));
    return release(value);
  }

 private:
  // Returns nullptr so that a method yielding a KRTypeRef can record the reason and return in one
  // statement. Methods yielding bool need their own return false, as nullptr_t does not convert
  // implicitly to bool.
  std::nullptr_t fail(std::string text) {
    // The first message stays and later ones are dropped. This relies on the error string being
    // empty when parsing starts.
    if (error_.empty()) error_ = std::move(text);
    return nullptr;
  }
  static std::nullptr_t release(KRTypeRef value) {
    KRRelease(value);
    return nullptr;
  }

  // Skips white space and comments; false on an unterminated comment.
  bool skipSpace() {
    while (next_ < end_) {
      char c = *next_;
      if (c == '\n') {
        // Only line feeds count, so a CR LF pair is one line. A // comment stops before its line
        // feed, which is then counted here.
        ++line_;
        ++next_;
      } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
        ++next_;
      } else if (c == '/' && next_ + 1 < end_ && next_[1] == '/') {
        while (next_ < end_ && *next_ != '\n') ++next_;
      } else if (c == '/' && next_ + 1 < end_ && next_[1] == '*') {
        int startLine = line_;
        next_ += 2;
        for (;;) {
          // Fewer than two characters left cannot hold the closing mark, and the test also keeps
          // next_[1] within the text.
          if (next_ + 1 >= end_) {
            fail(format("Unterminated comment starting at line %d", startLine));
            return false;
          }
          if (next_[0] == '*' && next_[1] == '/') break;
          if (*next_ == '\n') ++line_;
          ++next_;
        }
        next_ += 2;
      } else {
        break;
      }
    }
    return true;
  }

  // Expects next_ on the first character of the value, with space already skipped. depth is the
  // number of open containers that parseValue has entered around it, 0 at the top. Returns an
  // owned reference. Unquoted words always become strings, so 12 is the string "12", not a number.
  KRTypeRef parseValue(int depth) {
    if (next_ == end_) return fail(format("Unexpected end of text at line %d, expected a value", line_));
    unsigned char c = static_cast<unsigned char>(*next_);
    if (c == '"' || c == '\'') return parseQuoted();
    if (isWordChar(c)) {
      const char* start = next_;
      while (next_ < end_ && isWordChar(static_cast<unsigned char>(*next_))) ++next_;
      return builder_.string(start, static_cast<size_t>(next_ - start));
    }
    if (c == '{' || c == '(') {
      // Each nested container costs further native stack frames, so this limit is also what bounds
      // the recursion.
      if (depth >= kKRPropertyListMaxDepth) return fail(nestingError(format("at line %d", line_)));
      ++next_;
      // Children of the enclosing containers lie below the mark and stay untouched. With { a = (
      // b, c ); } the key a is at index 0, the array's mark is 1, and b and c are the two values
      // above it.
      size_t mark = stack_.size();
      bool ok = c == '{' ? parsePairs(depth + 1, true) : parseElements(depth + 1);
      KRTypeRef result = nullptr;
      if (ok)
        result = c == '{' ? builder_.dictionary(stack_.from(mark), (stack_.size() - mark) / 2)
                          : builder_.array(stack_.from(mark), stack_.size() - mark);
      // Needed on both paths. After success the container holds its own references and the stack's
      // are dropped; after a failure this releases the partial children, perhaps a key still
      // without its value.
      stack_.popTo(mark);
      return result;
    }
    if (c == '<') return parseData();
    return fail(format("Unexpected %s at line %d, expected a value", describeChar(c).c_str(), line_));
  }

  // key = value; pairs until '}' (braced) or the end of the text, pushed as
  // key, value onto the stack.
  bool parsePairs(int depth, bool braced) {
    for (;;) {
      if (!skipSpace()) return false;
      if (next_ == end_) {
        if (!braced) return true;
        fail(format("Unexpected end of text at line %d, expected '}'", line_));
        return false;
      }
      if (braced && *next_ == '}') {
        ++next_;
        return true;
      }
      // A key may itself span several lines, so the line is noted before parsing it.
      int keyLine = line_;
      KRTypeRef key = parseValue(depth);
      if (!key) return false;
      // Pushed before it is checked, so that from here on each error path can just return and
      // leave the release to the stack's owner.
      stack_.push(key);
      if (!isString(key)) {
        fail(format("Dictionary key at line %d is not a string", keyLine));
        return false;
      }
      if (!skipSpace()) return false;
      if (next_ < end_ && *next_ == ';') {  // "key"; stands for "key" = "key";
        ++next_;
        // The stack owns one reference per entry, and this object now fills two entries.
        KRRetain(key);
        stack_.push(key);
        continue;
      }
      if (next_ == end_ || *next_ != '=') {
        fail(next_ == end_ ? format("Unexpected end of text at line %d, expected '=' or ';' after a key", line_)
                           : format("Unexpected %s at line %d, expected '=' or ';' after a key",
                                    describeChar(*next_).c_str(), line_));
        return false;
      }
      ++next_;
      if (!skipSpace()) return false;
      KRTypeRef value = parseValue(depth);
      if (!value) return false;
      stack_.push(value);
      if (!skipSpace()) return false;
      // The last pair needs its ';' too: { a = b } is an error, unlike the last element of an
      // array.
      if (next_ == end_ || *next_ != ';') {
        fail(next_ == end_ ? format("Unexpected end of text at line %d, expected ';'", line_)
                           : format("Unexpected %s at line %d, expected ';'", describeChar(*next_).c_str(), line_));
        return false;
      }
      ++next_;
    }
  }

  // Array elements up to ')', separated by commas, a trailing comma allowed.
  bool parseElements(int depth) {
    for (;;) {
      if (!skipSpace()) return false;
      // Tested before each element, so both ( ) and ( a, ) end here. A comma with no element
      // before it, as in ( , ), goes on to parseValue and fails there.
      if (next_ < end_ && *next_ == ')') {
        ++next_;
        return true;
      }
      KRTypeRef value = parseValue(depth);
      if (!value) return false;
      stack_.push(value);
      if (!skipSpace()) return false;
      if (next_ < end_ && *next_ == ',') {
        ++next_;
        continue;
      }
      // Leaves the ')' in place for the test at the top of the loop to consume.
      if (next_ < end_ && *next_ == ')') continue;
      fail(next_ == end_ ? format("Unexpected end of text at line %d, expected ',' or ')'", line_)
                         : format("Unexpected %s at line %d, expected ',' or ')'", describeChar(*next_).c_str(), line_));
      return false;
    }
  }

  // Expects next_ on the opening quote; the string ends at the same kind of quote, so "it's" needs
  // no escape. A first scan looks for a closing quote or a backslash, and only the latter leads to
  // the slower loop that decodes into a buffer.
  KRTypeRef parseQuoted() {
    char quote = *next_++;
    int startLine = line_;
    // The common case has no escapes: the bytes become the string as they are.
    const char* start = next_;
    const char* q = start;
    while (q < end_ && *q != quote && *q != '\\') ++q;
    if (q < end_ && *q == quote) {
      for (const char* r = start; r < q; ++r) line_ += *r == '\n';
      next_ = q + 1;
      return builder_.string(start, static_cast<size_t>(q - start));
    }
    // Keeps the part before the first backslash. If the scan ran into the end of the text instead,
    // the loop below does nothing and the string is reported as unterminated.
    std::string text(start, q);
    for (const char* r = start; r < q; ++r) line_ += *r == '\n';
    next_ = q;
    uint32_t pendingHigh = 0;  // a high surrogate from \U waiting for its low half
    while (next_ < end_ && *next_ != quote) {
      char c = *next_++;
      uint32_t cp = 0;
      bool isUnicodeEscape = false;
      if (c != '\\') {
        // An ordinary character cannot complete a surrogate pair. Leaving the loop with
        // pendingHigh still set leads to the error after it.
        if (pendingHigh) break;
        if (c == '\n') ++line_;
        text.push_back(c);
        continue;
      }
      // A backslash as the very last character: next_ is at the end, so one of the checks after
      // the loop reports the failure.
      if (next_ == end_) break;
      char e = *next_++;
      switch (e) {
        case 'a': cp = '\a'; break;
        case 'b': cp = '\b'; break;
        case 'f': cp = '\f'; break;
        case 'n': cp = '\n'; break;
        case 'r': cp = '\r'; break;
        case 't': cp = '\t'; break;
        case 'v': cp = '\v'; break;
        case 'U':
        case 'u': {
          int digits = 0;
          // Takes one to four digits and stops early at the first other character, so \U41
          // followed by a quote gives 'A'.
          while (digits < 4 && next_ < end_ && kr::hexDigitValue(static_cast<unsigned char>(*next_)) >= 0) {
            cp = cp * 16 + static_cast<uint32_t>(kr::hexDigitValue(static_cast<unsigned char>(*next_++)));
            ++digits;
          }
          if (digits == 0) return fail(format("\\U without hex digits at line %d", line_));
          isUnicodeEscape = true;
          break;
        }
        default:
          if (e >= '0' && e <= '7') {
            cp = static_cast<uint32_t>(e - '0');
            // One to three octal digits, read as a code point: \101 is 64 + 1 = 65, 'A'. The
            // largest, \777, is 511, so no surrogate can arise here.
            for (int digits = 1; digits < 3 && next_ < end_ && *next_ >= '0' && *next_ <= '7'; ++digits)
              cp = cp * 8 + static_cast<uint32_t>(*next_++ - '0');
          } else {
            // \" \' \\ and any other escaped character stand for themselves;
            // the first byte of an escaped multi-byte character is kept as it
            // is and its other bytes follow unescaped.
            if (e == '\n') ++line_;
            cp = static_cast<unsigned char>(e);
          }
      }
      if (pendingHigh) {
        // This break is outside the switch and leaves the while loop, with pendingHigh still set
        // for the check after it.
        if (!isUnicodeEscape || cp < 0xDC00 || cp > 0xDFFF) break;
        // Each half carries ten bits. For \UD83D\UDE00 the high half gives 0x3D << 10 = 0xF400 and
        // the low half 0x200, and with 0x10000 added the sum is U+1F600.
        u8::append(text, 0x10000 + ((pendingHigh - 0xD800) << 10) + (cp - 0xDC00));
        pendingHigh = 0;
      } else if (isUnicodeEscape && cp >= 0xD800 && cp <= 0xDBFF) {
        pendingHigh = cp;
      } else if (isUnicodeEscape && cp >= 0xDC00 && cp <= 0xDFFF) {
        return fail(format("Unpaired surrogate \\U%04X at line %d", cp, line_));
      } else if (cp >= 0x80 && !isUnicodeEscape && !(e >= '0' && e <= '7')) {
        // The byte is copied raw, because encoding it as a code point would split the character.
        // Octal escapes are excluded by the test above, since for them e is only the first digit.
        text.push_back(e);
      } else {
        u8::append(text, cp);
      }
    }
    if (pendingHigh) return fail(format("Unpaired surrogate \\U%04X at line %d", pendingHigh, line_));
    if (next_ == end_) return fail(format("Unterminated string starting at line %d", startLine));
    // Only a closing quote can be here: both other ways out of the loop leave pendingHigh set or
    // next_ at the end, and were handled just above.
    ++next_;
    return builder_.string(text.data(), text.size());
  }

  KRTypeRef parseData() {
    int startLine = line_;
    ++next_;
    std::string bytes;
    // The first digit of a pair, or -1 between pairs. 0 cannot serve as the empty mark, being a
    // digit itself.
    int high = -1;
    for (;;) {
      // Space and comments may stand anywhere between digits, even within a pair: <0 f> is the
      // single byte 0x0F.
      if (!skipSpace()) return nullptr;
      if (next_ == end_) return fail(format("Unterminated data starting at line %d", startLine));
      unsigned char c = static_cast<unsigned char>(*next_++);
      if (c == '>') break;
      int v = kr::hexDigitValue(c);
      if (v < 0) return fail(format("Invalid character %s in data at line %d", describeChar(c).c_str(), line_));
      if (high < 0) {
        high = v;
      } else {
        bytes.push_back(static_cast<char>(high << 4 | v));
        high = -1;
      }
    }
    if (high >= 0) return fail(format("Odd number of hex digits in data at line %d", line_));
    return builder_.data(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }

  const char* next_;
  const char* end_;
  // The line of next_, counted from 1 and used for error texts only. Code that moves next_ over a
  // line feed has to keep it in step.
  int line_ = 1;
  const Builder& builder_;
  std::string& error_;
  // Owned children of all the containers still open. Its destructor releases whatever an early
  // return leaves behind.
  ValueStack stack_;
};

}  // namespace

// Checks one sequence at a time and returns the offset of its lead byte, even when a later byte is
// the wrong one: 41 E2 28 A1 gives 1, not 2.
size_t invalidUTF8Offset(const uint8_t* s, size_t n) {
  size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    // The smallest code point that needs this many bytes. C0 80 decodes to 0, below the 0x80 for
    // two bytes, and is refused as overlong.
    uint32_t min;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2, min = 0x80, cp = c & 0x1Fu;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, min = 0x800, cp = c & 0x0Fu;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, min = 0x10000, cp = c & 0x07u;
    } else {
      // A continuation byte with no lead before it, or a byte from 0xF8 up.
      return i;
    }
    // Written as a subtraction, which cannot wrap because i < n, and it keeps the loop below from
    // reading past the end.
    if (n - i < len) return i;
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return i;
      cp = cp << 6 | (s[i + k] & 0x3Fu);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
    i += len;
  }
  return std::string::npos;
}

KRTypeRef readOpenStep(const uint8_t* bytes, size_t n, const Builder& builder, std::string& error) {
  // Owns the converted text. bytes points into it after a conversion, so it has to live until
  // parsing is done and cannot move into the block below.
  Ref<KRTypeRef> converted;
  if (n >= 2 && ((bytes[0] == 0xFE && bytes[1] == 0xFF) || (bytes[0] == 0xFF && bytes[1] == 0xFE))) {
    bool bigEndian = bytes[0] == 0xFE;
    if (n % 2) {
      error = "UTF-16 text has an odd number of bytes";
      return nullptr;
    }
    // Only a temporary source text, so it is built immutable whatever options the caller's builder
    // carries.
    converted = Ref<KRTypeRef>::adopt(Builder(kKRPropertyListImmutable).utf16String(bytes + 2, (n - 2) / 2, bigEndian));
    if (!converted) {
      error = format("Unpaired surrogate in UTF-16%s text", bigEndian ? "BE" : "LE");
      return nullptr;
    }
    std::string_view text = stringText(static_cast<KRStringRef>(converted.get()));
    bytes = reinterpret_cast<const uint8_t*>(text.data());
    n = text.size();
  } else if (n >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
    bytes += 3;
    n -= 3;
  }
  // With the text known to be UTF-8, the parser can compare single bytes with ASCII delimiters, as
  // no byte of a multi-byte character is below 0x80.
  size_t bad = invalidUTF8Offset(bytes, n);
  if (bad != std::string::npos) {
    error = format("Invalid UTF-8 at offset %zu", bad);
    return nullptr;
  }
  Parser parser(reinterpret_cast<const char*>(bytes), n, builder, error);
  KRTypeRef result = parser.parseTop();
  // The builder can return NULL without giving a reason, while a caller expects a text with each
  // failure.
  if (!result && error.empty()) error = "Could not make a value of the text";
  return result;
}

}  // namespace kr::plist
