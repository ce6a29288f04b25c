// The XML form: read with libxml2's streaming (SAX2) interface, written by
// hand. The reader never loads a DTD, never touches the network and refuses
// entity declarations, so that no document can expand beyond its own size or
// reach outside it.
#include "KRPropertyListInternal.h"
#include "Kelvane/KRBase64.h"
#include "Kelvane/KRCalendar.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRDate.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"

#include "KRLazyXML.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>

namespace kr::plist {
namespace {

// Just the four characters that the XML grammar counts as white space. std::isspace would also
// take vertical tab and form feed, and would follow the locale.
bool isXMLSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Decodes the text of a <data> element (white space skipped, padding
// optional). On failure error says what is wrong (the caller adds the line).
bool decodeData(std::string_view text, std::vector<uint8_t>& out, std::string& error) {
  const Base64Result r = base64Decode(text, Base64Mode::Lenient, out);
  switch (r.fault) {
    case Base64Fault::None: return true;
    case Base64Fault::InvalidByte:
      // A printable ASCII byte is shown as itself. Anything else, such as a control byte or one
      // byte of a UTF-8 sequence, goes out in hex, so the message itself stays valid printable
      // text.
      error = r.byte >= 0x21 && r.byte < 0x7f ? format("Invalid character '%c' in base64 data", r.byte)
                                              : format("Invalid byte 0x%02x in base64 data", r.byte);
      return false;
    case Base64Fault::AfterPadding: error = "Base64 data continues after its padding"; return false;
    case Base64Fault::Truncated:
    case Base64Fault::LeftoverBits: error = "Truncated base64 data"; return false;
  }
  return false;
}

// ---- Dates -------------------------------------------------------------------------
// Dates are seconds since 2001-01-01T00:00:00Z, written in ISO 8601 form in UTC.

// A fraction of a second is written with the digits of the shortest decimal
// form of the absolute time, so that reading gives back the very same double.
// A negative time T.G (seconds before 2001) is the whole second -(T+1) plus
// the fraction 1 - 0.G; the digits of that fraction are the decimal
// complement of G, and reading complements them back.

// The digits of 1 - 0.digits, as many as there are ("25" for "75").
std::string complement(std::string_view digits) {
  // A ten's complement done on the text: the last nonzero digit becomes 10 minus itself and the
  // digits before it become 9 minus themselves. "250" skips the final 0, turns 5 into 5 and 2 into
  // 7, and gives "750".
  std::string out(digits);
  size_t i = out.size();
  while (i > 0 && out[i - 1] == '0') --i;  // trailing zeros stay zeros
  // All zeros (or nothing) come back unchanged, because 1 - 0 would be a whole second and no
  // fraction can hold that. parseDate therefore tests for an all-zero fraction before it calls
  // here.
  if (i == 0) return out;
  out[i - 1] = static_cast<char>('0' + 10 - (out[i - 1] - '0'));
  for (size_t k = 0; k + 1 < i; ++k) out[k] = static_cast<char>('0' + 9 - (out[k] - '0'));
  return out;
}

// The double nearest to whole.digits.
double decimal(uint64_t whole, std::string_view digits) {
  // The number is put together as text and converted once, so it is rounded once. Adding a whole
  // and a fraction that were already doubles could round twice and miss the double that formatDate
  // started from.
  std::string text = std::to_string(whole);
  if (!digits.empty()) text.append(1, '.').append(digits);
  double v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

// Parses "YYYY-MM-DDTHH:MM:SS[.fraction]Z".
bool parseDate(std::string_view s, double& out) {
  // Reads exactly n digits at a fixed column. The length is checked before any character is
  // touched, and signs or blanks are refused, which a library conversion might let through.
  auto digits = [&](size_t at, size_t n, unsigned& v) {
    if (at + n > s.size()) return false;
    v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + static_cast<unsigned>(s[i] - '0');
    }
    return true;
  };
  unsigned y, mo, d, h, mi, sec;
  // The length test comes before the direct indexing below. 20 is the length of the shortest form,
  // "2001-01-01T00:00:00Z", so s[4] to s[19] exist from there on.
  if (!digits(0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' || !digits(8, 2, d) ||
      s[10] != 'T' || !digits(11, 2, h) || s[13] != ':' || !digits(14, 2, mi) || s[16] != ':' ||
      !digits(17, 2, sec))
    return false;
  // The month is checked first because daysInMonth is called with it. Second 60 is refused, so a
  // leap second is not a valid date here.
  if (mo < 1 || mo > 12 || d < 1 || d > daysInMonth(y, mo) || h > 23 || mi > 59 || sec > 59) return false;
  std::string_view fraction;
  // Column 19 is the character after the seconds: either the point of a fraction or the closing Z.
  size_t i = 19;
  if (s[i] == '.') {
    size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    // A point needs at least one digit after it, so "00.Z" is refused.
    if (i == start) return false;
    fraction = s.substr(start, i - start);
  }
  // The Z must be the very last character. The length comparison comes first, so s[i] is not read
  // when the digits run up to the end of the text.
  if (i + 1 != s.size() || s[i] != 'Z') return false;
  int64_t secs = secondsFromCivil({{y, mo, d}, h, mi, sec}) - kSecondsFrom1970To2001;
  // From 2001 on, the fraction counts away from zero like the seconds. Before 2001 it counts
  // toward zero: "2000-12-31T23:59:58.75Z" gives secs -2, so the result is -decimal(1, "25") =
  // -1.25. A zero fraction has to take the middle branch, since the last one would turn -2 into
  // -1.
  if (secs >= 0) out = decimal(static_cast<uint64_t>(secs), fraction);
  else if (fraction.find_first_not_of('0') == std::string_view::npos) out = static_cast<double>(secs);
  else out = -decimal(static_cast<uint64_t>(-secs - 1), complement(fraction));
  return true;
}

// The inverse of parseDate. Nothing is appended to out when it fails.
bool formatDate(double t, std::string& out, std::string& error) {
  // NaN fails both comparisons in xmlCanHoldDate and the infinities fail one, so the conversion
  // below sees finite values only.
  if (!xmlCanHoldDate(t)) {
    error = format("Date %g is outside the years 0000 to 9999 that XML dates can hold", t);
    return false;
  }
  // The shortest fixed form: at most 17 significant digits, after as many
  // zeros as the exponent asks for (about 330 for the smallest).
  char text[400];
  // The absolute value keeps a minus sign out of the digits, and the fixed format keeps an
  // exponent out, so the text splits cleanly at the point.
  auto r = std::to_chars(text, text + sizeof text, std::fabs(t), std::chars_format::fixed);
  std::string_view shortest(text, static_cast<size_t>(r.ptr - text));
  size_t dot = shortest.find('.');
  std::string_view whole = shortest.substr(0, dot), digits;
  if (dot != std::string_view::npos) digits = shortest.substr(dot + 1);
  int64_t secs = 0;
  std::from_chars(whole.data(), whole.data() + whole.size(), secs);
  std::string fraction(digits);
  // For t = -1.25 the text is "1.25": secs becomes -1, then -2 because there is a fraction, and
  // "25" becomes "75". The result is 23:59:58.75 on the last day of 2000, which parseDate turns
  // back into -1.25.
  if (std::signbit(t) && t != 0) {
    secs = -secs;
    if (!fraction.empty()) {
      secs -= 1;
      fraction = complement(fraction);
    }
  }
  const CivilTime c = civilFromSeconds(secs + kSecondsFrom1970To2001);
  char buf[64];
  // The range check above keeps the year to four digits, and the zero padding keeps every field at
  // the column where parseDate looks for it.
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02u", static_cast<long long>(c.date.year),
                        c.date.month, c.date.day, c.hour, c.minute, c.second);
  out.append(buf, static_cast<size_t>(n));
  if (!fraction.empty()) out.append(1, '.').append(fraction);
  out.push_back('Z');
  return true;
}

// ---- Numbers ---------------------------------------------------------------------

std::string_view trim(std::string_view s) {
  while (!s.empty() && isXMLSpace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && isXMLSpace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Says which output of parseInteger holds the value: Signed fills sv and Unsigned fills uv. The
// other two results leave both alone.
enum class IntResult { Signed, Unsigned, Invalid, OutOfRange };

// Takes decimal digits after at most one sign. "0x10" is Invalid because the conversion stops at
// the x.
IntResult parseInteger(std::string_view s, int64_t& sv, uint64_t& uv) {
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return IntResult::Invalid;
  uint64_t v = 0;
  // Converting to an unsigned type accepts no sign, so a second one, as in "+-5", ends up Invalid.
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ptr != s.data() + s.size()) return r.ec == std::errc::result_out_of_range ? IntResult::OutOfRange
                                                                                 : IntResult::Invalid;
  if (r.ec == std::errc::result_out_of_range) return IntResult::OutOfRange;
  if (negative) {
    // The magnitude may be one more than INT64_MAX, since -9223372036854775808 is a valid int64_t.
    if (v > uint64_t{1} << 63) return IntResult::OutOfRange;
    // The negation is done in unsigned arithmetic, where it wraps. Negating 2^63 as a signed
    // number would overflow.
    sv = static_cast<int64_t>(0 - v);
    return IntResult::Signed;
  }
  // Values from 9223372036854775808 to 18446744073709551615 fit only in the unsigned output. One
  // more than that was already OutOfRange above.
  if (v > static_cast<uint64_t>(INT64_MAX)) {
    uv = v;
    return IntResult::Unsigned;
  }
  sv = static_cast<int64_t>(v);
  return IntResult::Signed;
}

// from_chars takes a minus but no plus, so a plus is removed here and "+-1" has to be refused by
// hand. It also reads the "nan", "inf" and "-inf" that XMLWriter produces.
bool parseReal(std::string_view s, double& out) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return false;
  }
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text must be used up, which refuses "1.5x". An empty text and a magnitude no double
  // can hold, such as 1e999, fail through the error code.
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// ---- Reader ----------------------------------------------------------------------

enum class Element { Plist, Dict, Array, Key, String, Integer, Real, Date, Data, True, False, Unknown };

// Switching on the first letter leaves at most three comparisons for a name. Case matters, so
// "Dict" is Unknown.
Element elementNamed(const char* name) {
  switch (name[0]) {
    case 'a': if (!std::strcmp(name, "array")) return Element::Array; break;
    case 'd':
      if (!std::strcmp(name, "dict")) return Element::Dict;
      if (!std::strcmp(name, "data")) return Element::Data;
      if (!std::strcmp(name, "date")) return Element::Date;
      break;
    case 'f': if (!std::strcmp(name, "false")) return Element::False; break;
    case 'i': if (!std::strcmp(name, "integer")) return Element::Integer; break;
    case 'k': if (!std::strcmp(name, "key")) return Element::Key; break;
    case 'p': if (!std::strcmp(name, "plist")) return Element::Plist; break;
    case 'r': if (!std::strcmp(name, "real")) return Element::Real; break;
    case 's': if (!std::strcmp(name, "string")) return Element::String; break;
    case 't': if (!std::strcmp(name, "true")) return Element::True; break;
  }
  return Element::Unknown;
}

const char* elementName(Element e) {
  // Indexed by the enum value, so the names must stay in the order of Element. The last entry
  // stands for Unknown.
  static const char* const kNames[] = {"plist", "dict", "array", "key",  "string", "integer",
                                       "real",  "date", "data",  "true", "false",  "?"};
  return kNames[static_cast<int>(e)];
}

// Builds values from the bottom up as libxml2 reports tags. start opens a frame for a container or
// begins collecting the text of a leaf. end makes the value and hands it to deliver, which pushes
// it on stack_ or makes it the root. When a container closes, everything above its mark on the
// stack becomes its contents.
class SAXReader {
 public:
  // Both references are kept, so they must outlive the reader. error must come in empty: every
  // callback takes a nonempty one as a failure that has already happened and does nothing.
  SAXReader(const Builder& builder, std::string& error) : builder_(builder), error_(error) {}
  ~SAXReader() {
    // A root is still here only when parse failed after the top-level value was complete, for
    // instance on a second value or a syntax error behind it.
    if (root_) KRRelease(root_);
  }

  KRTypeRef parse(const uint8_t* bytes, size_t n) {
    // libxml2 takes the length as an int, so a larger size would not survive the cast below.
    if (n > static_cast<size_t>(INT_MAX)) {
      error_ = "XML data larger than 2 GB";
      return nullptr;
    }
    ctxt_ = xmlCreateMemoryParserCtxt(reinterpret_cast<const char*>(bytes), static_cast<int>(n));
    if (!ctxt_) {
      error_ = "Could not start the XML parser";
      return nullptr;
    }
    // XML_PARSE_HUGE lifts libxml2's own nesting limit of 256 so that the
    // common limit of 512 applies; its other limits guard entity expansion,
    // which cannot happen here since entity declarations are refused.
    xmlCtxtUseOptions(ctxt_, XML_PARSE_NONET | XML_PARSE_HUGE | XML_PARSE_NOWARNING);
    // Replaces the whole handler table, including the callbacks with which libxml2 would build a
    // tree. It follows the options call because that call may edit the table itself.
    std::memcpy(ctxt_->sax, &handler(), sizeof(xmlSAXHandler));
    // The callbacks get this pointer as ctx, and self casts it back to a SAXReader.
    ctxt_->userData = this;
    {
      // Encoding and input errors are reported outside the parser's own
      // channel, to this thread's handler: take them here instead of letting
      // libxml2 print them.
      ThreadErrors guard(this);
      xmlParseDocument(ctxt_);
    }
    // Read now, because the context is freed before the result is judged.
    bool wellFormed = ctxt_->wellFormed;
    xmlFreeDoc(ctxt_->myDoc);  // none is built, but free whatever the parser left
    ctxt_->myDoc = nullptr;
    xmlFreeParserCtxt(ctxt_);
    ctxt_ = nullptr;
    // A recorded error goes first since it names the cause and the line. The two tests below catch
    // what left no message, such as a document holding only an empty <plist>.
    if (!error_.empty()) return nullptr;
    if (!wellFormed) {
      error_ = "The XML is not well formed";
      return nullptr;
    }
    if (!root_) {
      error_ = "No property list value in the XML document";
      return nullptr;
    }
    // The caller takes over the reference. Clearing root_ keeps the destructor from releasing it.
    return std::exchange(root_, nullptr);
  }

 private:
  // One open <plist>, <dict> or <array>.
  struct Frame {
    Element kind;
    // Height of stack_ when the element opened. What lies above it belongs to this element.
    size_t mark;
    // Used for a <dict>: its newest key is on the stack and still waits for a value.
    bool haveKey;
  };

  static SAXReader& self(void* ctx) { return *static_cast<SAXReader*>(ctx); }

  // Points this thread's libxml2 error handler at the reader for the length of a scope, then puts
  // the former handler back, so other users of libxml2 on the thread keep theirs.
  class ThreadErrors {
   public:
    explicit ThreadErrors(SAXReader* reader)
        : previous_(xmlStructuredError), previousContext_(xmlStructuredErrorContext) {
      xmlSetStructuredErrorFunc(reader, [](void* ctx, xmlErrorPtr err) {
        // Warnings do not make a document fail.
        if (!err || err->level < XML_ERR_ERROR) return;
        SAXReader& r = self(ctx);
        r.record(format("XML encoding error at line %d: %s", r.line(), trimmed(err->message).c_str()));
      });
    }
    ~ThreadErrors() { xmlSetStructuredErrorFunc(previousContext_, previous_); }
    ThreadErrors(const ThreadErrors&) = delete;
    ThreadErrors& operator=(const ThreadErrors&) = delete;

   private:
    xmlStructuredErrorFunc previous_;
    void* previousContext_;
  };

  // libxml2's message on one line.
  static std::string trimmed(const char* message) {
    std::string msg = message ? message : "unknown error";
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    std::replace(msg.begin(), msg.end(), '\n', ' ');
    return msg;
  }
  // Gives 0 while there is no context or input to ask, which can happen for an error raised very
  // early.
  int line() const { return ctxt_ && ctxt_->input ? ctxt_->input->line : 0; }

  // From SAX callbacks: keeps the first error and stops the parser.
  void fail(std::string text) {
    // Later errors tend to be consequences of the first, so they would only hide the useful
    // message.
    if (!error_.empty()) return;
    error_ = std::move(text);
    xmlStopParser(ctxt_);
  }
  // From libxml2's error reports, which come from inside its own work: keeps
  // the first error only (stopping there could free input libxml2 still
  // uses); after an error libxml2 calls no SAX callback any more.
  void record(std::string text) {
    if (error_.empty()) error_ = std::move(text);
  }

  // Open containers without the <plist> wrapper. start lets <plist> in only as the outermost
  // element, so looking at the first frame is enough: frames plist, dict, array give 2.
  int containerDepth() const {
    int n = static_cast<int>(frames_.size());
    return !frames_.empty() && frames_[0].kind == Element::Plist ? n - 1 : n;
  }

  // The text of the key last pushed in the innermost dictionary.
  std::string pendingKey() const { return clip(stringText(static_cast<KRStringRef>(stack_.at(stack_.size() - 1)))); }

  // Checks everything about position before changing any state. The wrapper is optional, so a bare
  // <dict> is accepted as the document's value.
  void start(const char* name) {
    if (!error_.empty()) return;
    // A leaf holds text only, so any tag within it is an error, even a known one.
    if (leaf_ != Element::Unknown)
      return fail(format("Unexpected element <%s> inside <%s> at line %d", name, elementName(leaf_), line()));
    Element e = elementNamed(name);
    if (e == Element::Unknown) return fail(format("Unknown XML element <%s> at line %d", name, line()));
    // Points into frames_, and a push_back may move the frames. It must not be used after one.
    Frame* top = frames_.empty() ? nullptr : &frames_.back();
    if (e == Element::Plist) {
      if (top || root_) return fail(format("Unexpected <plist> element at line %d", line()));
      frames_.push_back({Element::Plist, stack_.size(), false});
      return;
    }
    // Keys and values must alternate inside a <dict>, and haveKey tells which is due. A second key
    // in a row, a value without a key and a key outside a <dict> all stop here.
    if (e == Element::Key) {
      if (!top || top->kind != Element::Dict) return fail(format("<key> outside a <dict> at line %d", line()));
      if (top->haveKey)
        return fail(format("Missing value for key \"%s\" at line %d", pendingKey().c_str(), line()));
    } else if (top && top->kind == Element::Dict && !top->haveKey) {
      return fail(format("Missing <key> before <%s> at line %d", name, line()));
    } else if ((!top || top->kind == Element::Plist) && root_) {
      return fail(format("More than one top-level value at line %d", line()));
    }
    if (e == Element::Dict || e == Element::Array) {
      // Tested before the frame is pushed, so exactly kKRPropertyListMaxDepth containers may be
      // open at once and the next one is refused.
      if (containerDepth() >= kKRPropertyListMaxDepth) return fail(nestingError(format("at line %d", line())));
      frames_.push_back({e, stack_.size(), false});
      return;
    }
    // From here on characters collects text, until end sees the closing tag.
    leaf_ = e;
    text_.clear();
  }

  // Needs no element name: libxml2 has matched the tags already, so the closing tag belongs to the
  // open leaf or else to the innermost frame.
  void end() {
    if (!error_.empty()) return;
    if (leaf_ != Element::Unknown) {
      Element e = leaf_;
      leaf_ = Element::Unknown;
      KRTypeRef value = makeLeaf(e);
      if (!value) return;
      // A key skips deliver, which would clear haveKey. It stays on the stack directly below its
      // value.
      if (e == Element::Key) {
        stack_.push(value);
        frames_.back().haveKey = true;
        return;
      }
      return deliver(value);
    }
    if (frames_.empty()) return;
    // A copy, because the frame is popped before its kind is used for the last time.
    Frame f = frames_.back();
    if (f.kind == Element::Plist) {
      frames_.pop_back();
      return;
    }
    // Passing this test also means that the slots of a <dict> are even in number, as the division
    // below requires.
    if (f.haveKey)
      return fail(format("Missing value for key \"%s\" in <dict> ending at line %d", pendingKey().c_str(), line()));
    // A dictionary's slots run key, value, key, value, so four slots make two entries.
    KRTypeRef value = f.kind == Element::Dict ? builder_.dictionary(stack_.from(f.mark), (stack_.size() - f.mark) / 2)
                                              : builder_.array(stack_.from(f.mark), stack_.size() - f.mark);
    // The children and the frame go before deliver is called. Otherwise the new value would be
    // pushed into the container it was made from instead of its parent.
    stack_.popTo(f.mark);
    frames_.pop_back();
    if (!value) return fail(format("Could not make the <%s> ending at line %d", elementName(f.kind), line()));
    deliver(value);
  }

  // Passes a finished value to whatever encloses it: the document, an array or the waiting key of
  // a dictionary.
  void deliver(KRTypeRef value) {
    if (frames_.empty() || frames_.back().kind == Element::Plist) {
      // No earlier root is lost here, since start refuses a second top-level value when it opens.
      root_ = value;
      return;
    }
    stack_.push(value);
    frames_.back().haveKey = false;
  }

  // Turns the collected text into a value. Text that cannot be read goes to fail and gives null,
  // on which end stops.
  KRTypeRef makeLeaf(Element e) {
    std::string_view t = text_;
    switch (e) {
      case Element::Key:
      case Element::String: {
        // Strings and keys keep their white space exactly. Numbers and dates are trimmed first.
        KRTypeRef s = builder_.string(text_.data(), text_.size());
        if (!s) fail(format("Invalid UTF-8 in <%s> at line %d", elementName(e), line()));
        return s;
      }
      case Element::Integer: {
        int64_t sv = 0;
        uint64_t uv = 0;
        switch (parseInteger(trim(t), sv, uv)) {
          case IntResult::Signed: return builder_.integer(sv);
          case IntResult::Unsigned:
            // Whether numbers above INT64_MAX exist is up to the builder: null from it becomes a
            // range error.
            if (KRTypeRef v = builder_.unsignedInteger(uv)) return v;
            fail(format("Integer \"%s\" at line %d exceeds the signed 64-bit range of numbers", clip(trim(t)).c_str(),
                        line()));
            return nullptr;
          case IntResult::OutOfRange:
            fail(format("Integer \"%s\" at line %d is out of the 64-bit range", clip(trim(t)).c_str(), line()));
            return nullptr;
          case IntResult::Invalid:
            fail(format("Invalid integer \"%s\" at line %d", clip(trim(t)).c_str(), line()));
            return nullptr;
        }
        return nullptr;
      }
      case Element::Real: {
        double v;
        if (parseReal(trim(t), v)) return builder_.real(v);
        fail(format("Invalid real \"%s\" at line %d", clip(trim(t)).c_str(), line()));
        return nullptr;
      }
      case Element::Date: {
        double v;
        if (parseDate(trim(t), v)) return builder_.date(v);
        fail(format("Invalid date \"%s\" at line %d", clip(trim(t)).c_str(), line()));
        return nullptr;
      }
      case Element::Data: {
        std::vector<uint8_t> bytes;
        std::string why;
        if (decodeData(t, bytes, why)) return builder_.data(bytes.data(), bytes.size());
        fail(format("%s at line %d", why.c_str(), line()));
        return nullptr;
      }
      case Element::True:
      case Element::False:
        // <true></true> and white space between the tags are accepted, but any other text is not.
        if (!trim(t).empty()) {
          fail(format("Unexpected text inside <%s> at line %d", elementName(e), line()));
          return nullptr;
        }
        return builder_.boolean(e == Element::True);
      default:
        return nullptr;
    }
  }

  // At most 40 bytes of a bad value, for the error text.
  static std::string clip(std::string_view s) {
    if (s.size() <= 40) return std::string(s);
    // s[40] exists because the text is longer than 40. If it is a continuation byte, the cut moves
    // back to the start of that character: a three-byte character at 39 to 41 gives a cut at 39.
    size_t n = 40;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;  // keep whole characters
    return std::string(s.substr(0, n)) + "...";
  }

  // libxml2 may deliver one run of text in several pieces, so each is appended. Between elements
  // only white space is allowed.
  void characters(const char* ch, int len) {
    if (!error_.empty()) return;
    if (leaf_ != Element::Unknown) {
      text_.append(ch, static_cast<size_t>(len));
      return;
    }
    std::string_view t = trim(std::string_view(ch, static_cast<size_t>(len)));
    if (!t.empty()) fail(format("Unexpected text \"%s\" at line %d", clip(t).c_str(), line()));
  }

  static const xmlSAXHandler& handler() {
    static const xmlSAXHandler h = [] {
      xmlSAXHandler x;
      // A null callback means that libxml2 drops the event, which is how comments and processing
      // instructions are skipped.
      std::memset(&x, 0, sizeof x);
      // Without this mark libxml2 would use neither the namespace-aware element callbacks nor
      // serror.
      x.initialized = XML_SAX2_MAGIC;
      // Only the local name is looked at. Prefixes and attributes are ignored, so the version of
      // <plist> is not checked.
      x.startElementNs = [](void* ctx, const xmlChar* localname, const xmlChar*, const xmlChar*, int, const xmlChar**,
                            int, int, const xmlChar**) { self(ctx).start(reinterpret_cast<const char*>(localname)); };
      x.endElementNs = [](void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) { self(ctx).end(); };
      x.characters = [](void* ctx, const xmlChar* ch, int len) {
        self(ctx).characters(reinterpret_cast<const char*>(ch), len);
      };
      x.ignorableWhitespace = x.characters;
      // CDATA counts as ordinary text. With no callback its content would be lost silently.
      x.cdataBlock = x.characters;
      x.entityDecl = [](void* ctx, const xmlChar* name, int, const xmlChar*, const xmlChar*, xmlChar*) {
        SAXReader& r = self(ctx);
        r.fail(format("Entity declarations are not allowed (entity \"%s\" at line %d)",
                      reinterpret_cast<const char*>(name), r.line()));
      };
      // The predefined entities, such as &amp;, arrive through characters, so a name that gets
      // here has no meaning.
      x.reference = [](void* ctx, const xmlChar* name) {
        SAXReader& r = self(ctx);
        r.fail(format("Undefined entity &%s; at line %d", reinterpret_cast<const char*>(name), r.line()));
      };
      x.serror = [](void* ctx, xmlErrorPtr err) {
        if (!err || err->level < XML_ERR_ERROR) return;
        self(ctx).record(format("XML syntax error at line %d: %s", err->line, trimmed(err->message).c_str()));
      };
      return x;
    }();
    return h;
  }

  const Builder& builder_;
  std::string& error_;
  xmlParserCtxtPtr ctxt_ = nullptr;
  std::vector<Frame> frames_;
  // Finished values, keys included, of all the containers still open. Each frame's mark cuts out
  // its own share.
  ValueStack stack_;
  // Unknown means that no leaf is open.
  Element leaf_ = Element::Unknown;
  std::string text_;
  // Owned by the reader until parse hands it over.
  KRTypeRef root_ = nullptr;
};

// ---- Writer ----------------------------------------------------------------------

class XMLWriter {
 public:
  XMLWriter(std::string& out, std::string& error) : out_(out), error_(error) {}

  // Writes one value with its line ends and calls itself through container for nested ones. On
  // false, error_ says why and out_ keeps what was written so far.
  bool write(KRTypeRef v, int indent) {
    switch (kindOf(v)) {
      case Kind::String:
        open(indent, "<string>");
        if (!text(stringText(static_cast<KRStringRef>(v)))) return false;
        out_ += "</string>\n";
        return true;
      case Kind::Number: {
        auto n = static_cast<KRNumberRef>(v);
        char buf[64];
        if (KRNumberIsFloatType(n)) {
          double d;
          KRNumberGetValue(n, kKRNumberFloat64Type, &d);
          open(indent, "<real>");
          // NaN and infinity are spelled out so that the text is fixed, without a sign on NaN, and
          // is one that parseReal reads.
          if (std::isnan(d)) out_ += "nan";
          else if (std::isinf(d)) out_ += d < 0 ? "-inf" : "inf";
          else out_.append(buf, std::to_chars(buf, buf + sizeof buf, d).ptr);
          out_ += "</real>\n";
        } else if (KRNumberGetType(n) == kKRNumberSInt128Type) {
          // Numbers of this type are written as unsigned 64-bit values, the counterpart of the
          // Unsigned result in parseInteger.
          uint64_t u = 0;
          _KRNumberGetUInt64Value(n, &u);
          open(indent, "<integer>");
          out_.append(buf, std::to_chars(buf, buf + sizeof buf, u).ptr);
          out_ += "</integer>\n";
        } else {
          int64_t i;
          KRNumberGetValue(n, kKRNumberSInt64Type, &i);
          open(indent, "<integer>");
          out_.append(buf, std::to_chars(buf, buf + sizeof buf, i).ptr);
          out_ += "</integer>\n";
        }
        return true;
      }
      case Kind::Boolean:
        open(indent, KRBooleanGetValue(static_cast<KRBooleanRef>(v)) ? "<true/>\n" : "<false/>\n");
        return true;
      case Kind::Date: {
        std::string date, why;
        // Formatted aside first, so that a date out of range leaves no open tag behind.
        if (!formatDate(KRDateGetAbsoluteTime(static_cast<KRDateRef>(v)), date, why)) {
          error_ = why + " " + path_.where();
          return false;
        }
        open(indent, "<date>");
        out_ += date;
        out_ += "</date>\n";
        return true;
      }
      case Kind::Data:
        data(static_cast<KRDataRef>(v), indent);
        return true;
      case Kind::Array:
      case Kind::Dictionary:
        return container(v, indent);
      default:
        error_ = format("A value of type %s cannot be written in XML (%s)", typeName(v).c_str(), path_.where().c_str());
        return false;
    }
  }

 private:
  void open(int indent, const char* tag) {
    out_.append(static_cast<size_t>(indent), '\t');
    out_ += tag;
  }

  bool text(std::string_view s) {
    // The message ends in a comma on purpose: the place in the tree is added right after it.
    if (xmlStringProblem(s, error_)) {
      error_ += " " + path_.where();
      return false;
    }
    // Copies the runs between special characters in one piece. For "a&b" it appends "a" and
    // "&amp;" at index 1, moves start to 2, and appends "b" after the loop.
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
      const char* rep;
      switch (s[i]) {
        case '&': rep = "&amp;"; break;
        case '<': rep = "&lt;"; break;
        // Escaping this one as well keeps "]]>" out of the text, where XML forbids it.
        case '>': rep = "&gt;"; break;
        case '\r': rep = "&#13;"; break;  // a raw one would read back as a line feed
        // This continues the for loop and so skips the copying below. An ordinary character just
        // lengthens the current run.
        default: continue;
      }
      out_.append(s.substr(start, i - start));
      out_ += rep;
      start = i + 1;
    }
    out_.append(s.substr(start));
    return true;
  }

  void data(KRDataRef d, int indent) {
    const uint8_t* p = KRDataGetBytePtr(d);
    size_t n = static_cast<size_t>(KRDataGetLength(d));
    open(indent, "<data>\n");
    // A multiple of 3, so padding can occur on the last line only. Padding earlier would end the
    // data too soon for a reader.
    constexpr size_t kLineBytes = 51;  // 68 base64 characters per line
    char line[base64EncodedLength(kLineBytes)];
    for (size_t i = 0; i < n; i += kLineBytes) {
      // The last line takes what is left: 100 bytes make one line of 51 and one of 49. Without
      // bytes the loop does not run and only the two tags appear.
      size_t take = std::min(kLineBytes, n - i), length = base64EncodedLength(take);
      base64Encode({p + i, take}, {line, length});
      out_.append(static_cast<size_t>(indent), '\t');
      out_.append(line, length);
      out_.push_back('\n');
    }
    open(indent, "</data>\n");
  }

  bool container(KRTypeRef v, int indent) {
    Kind kind = kindOf(v);
    KRIndex count = countOf(v, kind);
    const char* name = kind == Kind::Dictionary ? "dict" : "array";
    // An empty container becomes a single tag and is never entered in path_.
    if (count == 0) {
      open(indent, kind == Kind::Dictionary ? "<dict/>\n" : "<array/>\n");
      return true;
    }
    if (!path_.enter(v, error_)) return false;
    ChildList children(v, count);
    out_.append(static_cast<size_t>(indent), '\t');
    out_ += format("<%s>\n", name);
    for (KRIndex i = 0; i < count; ++i) {
      // key gives null for the children of an array, which are placed by index instead.
      if (KRTypeRef key = children.key(i)) {
        // Clears the previous entry's key, so that the message below speaks of the dictionary
        // itself.
        path_.atKey(nullptr);
        if (!isString(key)) {
          error_ = "A key of the dictionary " + path_.where() + " is not a string";
          return false;
        }
        path_.atKey(key);
        open(indent + 1, "<key>");
        if (!text(stringText(static_cast<KRStringRef>(key)))) return false;
        out_ += "</key>\n";
      } else {
        path_.atIndex(i);
      }
      // Returning without path_.leave is fine, since a failure ends the whole write and the path
      // is not used again.
      if (!write(children.value(i), indent + 1)) return false;
    }
    path_.leave();
    out_.append(static_cast<size_t>(indent), '\t');
    out_ += format("</%s>\n", name);
    return true;
  }

  std::string& out_;
  std::string& error_;
  TreePath path_;
};

}  // namespace

// The caller owns the value returned. Null means failure, with the reason in error, which must be
// empty on entry.
KRTypeRef readXML(const uint8_t* bytes, size_t n, const Builder& builder, std::string& error) {
  SAXReader reader(builder, error);
  return reader.parse(bytes, n);
}

bool xmlCanHoldDate(double t) {
  // Years 0000 to 9999 have the four-digit form.
  constexpr double kMin = static_cast<double>((daysFromCivil(0, 1, 1) - kDaysFrom1970To2001) * kSecondsPerDay);
  constexpr double kMax = static_cast<double>((daysFromCivil(10000, 1, 1) - kDaysFrom1970To2001) * kSecondsPerDay);
  // The upper end is excluded, so the last fraction of a second of 9999 still passes while year
  // 10000, with five digits, does not. NaN gives false.
  return t >= kMin && t < kMax;
}

// Returns true when there is a problem. The sentence in error is left open, ending in a comma, for
// the caller to add where the string sits.
bool xmlStringProblem(std::string_view text, std::string& error) {
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      error = format("A string holds the control character U+%04X, which XML cannot hold,", c);
      return true;
    }
    // U+FFFE and U+FFFF (EF BF BE, EF BF BF) are not XML characters either.
    if (c == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
        (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xBE) {
      // The lowest bit of the third byte tells the two apart: BE gives U+FFFE and BF gives U+FFFF.
      error = format("A string holds the noncharacter U+%04X, which XML cannot hold,",
                     0xFFFE + (static_cast<unsigned char>(text[i + 2]) & 1));
      return true;
    }
  }
  return false;
}

// Appends to out without clearing it. On failure the header and part of the tree are already in
// it.
bool writeXML(KRTypeRef plist, std::string& out, std::string& error) {
  out +=
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Orvane//DTD PLIST 1.0//EN\" \"http://www.orvane.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n";
  if (!XMLWriter(out, error).write(plist, 0)) return false;
  out += "</plist>\n";
  return true;
}

}  // namespace kr::plist
